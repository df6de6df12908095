import { describe, expect, it } from 'vitest';
import { columnLabel, runCsvImport, skippedMapping, type CsvImportCalls, type CsvImportDraft } from './csv_import';

const draft = (rowNumber: number, selected = true): CsvImportDraft => ({
  rowNumber,
  category: 'credential',
  title: `Row ${rowNumber}`,
  payload: {},
  selected,
  warnings: [],
  summary: '—',
});

// An engine that imports every draft it gets, counts unselected ones as skipped and can refuse rows.
function fakeEngine(refused: number[] = []) {
  const calls: { rows: number[]; batchId: string | null }[] = [];
  const batch = { importedCount: 0, skippedCount: 0, errors: [] as { rowNumber: number; message: string }[] };
  let finished: { batchId: string; cancelled: boolean } | null = null;
  const engine: CsvImportCalls = {
    async importDrafts(drafts, _preset, batchId) {
      calls.push({ rows: drafts.map((d) => d.rowNumber), batchId });
      for (const d of drafts) {
        if (!d.selected) batch.skippedCount++;
        else if (refused.includes(d.rowNumber)) batch.errors.push({ rowNumber: d.rowNumber, message: 'Title is required' });
        else batch.importedCount++;
      }
      return { ...batch, cancelled: false, batchId: 'batch-1' };
    },
    async finishImport(batchId, cancelled) {
      finished = { batchId, cancelled };
      return { ...batch, cancelled, batchId };
    },
  };
  return { engine, calls, finished: () => finished };
}

describe('the CSV import loop', () => {
  it('imports the selected drafts in batches of 50 under one batch and reports progress', async () => {
    const drafts = Array.from({ length: 120 }, (_, i) => draft(i + 1, i % 10 !== 0));
    const { engine, calls, finished } = fakeEngine([5]);
    const progress: [number, number][] = [];
    const result = await runCsvImport(drafts, { preset: '1password-csv', onProgress: (d, t) => progress.push([d, t]) }, engine);
    expect(calls.map((c) => c.batchId)).toEqual([null, 'batch-1', 'batch-1']);
    // The 12 unselected drafts travel with the first batch.
    expect(calls[0].rows.length).toBe(12 + 50);
    expect(progress).toEqual([[0, 108], [50, 108], [100, 108], [108, 108]]);
    expect(result).toMatchObject({ importedCount: 107, skippedCount: 12, cancelled: false });
    expect(result.errors).toEqual([{ rowNumber: 5, message: 'Title is required' }]);
    expect(finished()).toEqual({ batchId: 'batch-1', cancelled: false });
  });

  it('a cancel stops before the next batch and keeps what was imported', async () => {
    const drafts = Array.from({ length: 100 }, (_, i) => draft(i + 1));
    const { engine, calls, finished } = fakeEngine();
    const controller = new AbortController();
    const result = await runCsvImport(
      drafts,
      { preset: 'generic-note', signal: controller.signal, onProgress: (done) => done === 50 && controller.abort() },
      engine,
    );
    expect(calls.length).toBe(1);
    expect(result).toMatchObject({ importedCount: 50, cancelled: true });
    expect(finished()).toEqual({ batchId: 'batch-1', cancelled: true });
  });

  it('counts all drafts as skipped when none is selected', async () => {
    const { engine } = fakeEngine();
    const result = await runCsvImport([draft(1, false), draft(2, false)], { preset: '1password-csv' }, engine);
    expect(result).toMatchObject({ importedCount: 0, skippedCount: 2, cancelled: false });
  });
});

describe('column choices', () => {
  it.each([
    [['Title', ' ', 'url'], 0, 'Title'],
    [['Title', ' ', 'url'], 1, 'Column 2'],
    [['Title'], 4, 'Column 5'],
  ])('%j column %i is %s', (headers, index, label) => expect(columnLabel(headers, index)).toBe(label));

  it('a manual format starts with every target skipped', () => {
    expect(skippedMapping('generic-note')).toEqual({ title: -1, body: -1 });
    expect(Object.values(skippedMapping('generic-credential'))).toEqual([-1, -1, -1, -1, -1]);
  });
});

// The CSV import wizard's calls to the engine and its import loop. The engine reads the file, maps
// the columns, builds the drafts with their warnings and imports; the page keeps the wizard's steps and
// sends the selected drafts in small batches, so it can show progress and stop between two of them.
import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';

export const CSV_MAX_BYTES = 10_485_760;
export const CSV_IMPORT_BATCH_SIZE = 50;

export type CsvPreset = '1password-csv' | 'bitwarden-csv' | 'generic-credential' | 'generic-note';
export type CsvTarget = 'title' | 'username' | 'password' | 'url' | 'notes' | 'body';
export type CsvColumnMapping = Partial<Record<CsvTarget, number>>;
export type CsvWizardStep = 'file' | 'map' | 'preview' | 'result';
export const CSV_WIZARD_STEPS: readonly CsvWizardStep[] = ['file', 'map', 'preview', 'result'];
export const CSV_PREVIEW_CATEGORIES = ['credential', 'note', 'bank', 'document'] as const;

export interface CsvDraftWarning {
  kind: 'duplicate_title' | 'heuristic_suggestion';
  otherTitle?: string;
  suggestedCategory?: string;
}

export interface CsvImportDraft {
  rowNumber: number;
  category: string;
  title: string;
  payload: Record<string, unknown>;
  selected: boolean;
  warnings: CsvDraftWarning[];
  summary: string;
  suggestedCategory?: string;
}

export interface ParsedCsvFile {
  headers: string[];
  rows: string[][];
  detectedPreset: CsvPreset | null;
  preset: CsvPreset;
  mapping: CsvColumnMapping;
}

export interface CsvImportResult {
  importedCount: number;
  skippedCount: number;
  errors: { rowNumber: number; message: string }[];
  cancelled: boolean;
  batchId?: string;
}


export const CREDENTIAL_TARGETS: readonly CsvTarget[] = ['title', 'username', 'password', 'url', 'notes'];
export const NOTE_TARGETS: readonly CsvTarget[] = ['title', 'body'];
export const csvTargets = (preset: CsvPreset) => (preset === 'generic-note' ? NOTE_TARGETS : CREDENTIAL_TARGETS);
export const isRequiredTarget = (preset: CsvPreset, target: CsvTarget) =>
  target === 'title' || (preset === 'generic-note' && target === 'body');

// Every target "skip": what a change of the manual format starts from.
export function skippedMapping(preset: CsvPreset): CsvColumnMapping {
  return Object.fromEntries(csvTargets(preset).map((target) => [target, -1]));
}

// A column as the mapping choice names it: its header, or "Column <n>" when the header is blank.
export function columnLabel(headers: readonly string[], index: number, columnWord = 'Column'): string {
  const header = headers[index]?.trim() ?? '';
  return header !== '' ? header : `${columnWord} ${index + 1}`;
}

export const parseCsvFile = (text: string) => invoke<ParsedCsvFile>(BRIDGE_CALLS.engine.csvParseFile, { text });
export const buildCsvDrafts = (preset: CsvPreset, rows: string[][], mapping: CsvColumnMapping, heuristics: boolean) =>
  invoke<CsvImportDraft[]>(BRIDGE_CALLS.engine.csvBuildDrafts, { preset, rows, mapping, heuristics });
export const changeCsvDraftCategory = (draft: CsvImportDraft, category: string) =>
  invoke<CsvImportDraft>(BRIDGE_CALLS.engine.csvChangeDraftCategory, { draft, category });
export const applyCsvSuggestions = (drafts: CsvImportDraft[]) => invoke<CsvImportDraft[]>(BRIDGE_CALLS.engine.csvApplySuggestions, { drafts });

export interface CsvImportCalls {
  importDrafts: (drafts: CsvImportDraft[], preset: CsvPreset, batchId: string | null) => Promise<CsvImportResult>;
  finishImport: (batchId: string, cancelled: boolean) => Promise<CsvImportResult>;
}

export const engineCsvImportCalls: CsvImportCalls = {
  importDrafts: (drafts, preset, batchId) =>
    invoke<CsvImportResult>(BRIDGE_CALLS.engine.csvImportDrafts, { drafts, preset, ...(batchId ? { batchId } : {}) }),
  finishImport: (batchId, cancelled) => invoke<CsvImportResult>(BRIDGE_CALLS.engine.csvFinishImport, { batchId, cancelled }),
};

// Imports the selected drafts in batches under one batch id; the engine counts the unselected ones as
// skipped (they travel with the first batch). The signal is looked at before each batch: a cancel
// stops before the next one and keeps what was imported. Progress counts selected drafts done.
export async function runCsvImport(
  drafts: readonly CsvImportDraft[],
  options: { preset: CsvPreset; signal?: AbortSignal; onProgress?: (done: number, total: number) => void },
  calls: CsvImportCalls = engineCsvImportCalls,
): Promise<CsvImportResult> {
  const selected = drafts.filter((draft) => draft.selected);
  const unselected = drafts.filter((draft) => !draft.selected);
  const total = selected.length;
  let batchId: string | null = null;
  let done = 0;
  let cancelled = false;
  options.onProgress?.(0, total);
  for (let start = 0; start === 0 || start < total; start += CSV_IMPORT_BATCH_SIZE) {
    if (options.signal?.aborted) {
      cancelled = true;
      break;
    }
    const batch = selected.slice(start, start + CSV_IMPORT_BATCH_SIZE);
    const answer = await calls.importDrafts(start === 0 ? [...unselected, ...batch] : batch, options.preset, batchId);
    batchId = answer.batchId ?? batchId;
    done += batch.length;
    options.onProgress?.(done, total);
  }
  if (batchId === null) return { importedCount: 0, skippedCount: unselected.length, errors: [], cancelled };
  return { ...(await calls.finishImport(batchId, cancelled)), cancelled };
}

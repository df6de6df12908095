import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { browserTimers, createMaskSaver, createReveals, revealableFields, toggledSelection, type PresentationChoice } from './presentation_state';

const CHOICES: PresentationChoice[] = [
  { id: 'username', hardBlocked: false },
  { id: 'password', hardBlocked: true },
  { id: 'url', hardBlocked: false },
  { id: 'notes', hardBlocked: false },
];

describe('choosing the presented fields', () => {
  // [name, selection before, toggled field, selection after (null: refused)]
  const cases: [string, string[], string, string[] | null][] = [
    ['adds in the order of the choices', ['url'], 'username', ['username', 'url']],
    ['removes a chosen field', ['username', 'url'], 'username', ['url']],
    ['refuses to tick a hard-blocked field', ['username'], 'password', null],
    ['refuses to untick a hard-blocked field a saved choice holds', ['username', 'password'], 'password', null],
    ['refuses a field the record does not have', ['username'], 'pan', null],
    ['keeps a saved id the choices no longer list', ['username', 'legacyField'], 'notes', ['username', 'notes', 'legacyField']],
  ];
  it.each(cases)('%s', (_name, before, id, after) => {
    expect(toggledSelection(before, CHOICES, id)).toEqual(after);
  });

  it('offers a reveal only for chosen hard-blocked fields', () => {
    expect(revealableFields(['username', 'password'], CHOICES)).toEqual(['password']);
    expect(revealableFields(['username'], CHOICES)).toEqual([]);
  });
});

describe('timed reveals and the delayed save', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('masks a field again within half a second after its reveal lapses', () => {
    const seen: string[][] = [];
    const reveals = createReveals(browserTimers, (ids) => seen.push(ids));
    reveals.start();
    reveals.reveal('password', 15_000);
    expect(reveals.revealed()).toEqual(['password']);
    vi.advanceTimersByTime(14_999);
    expect(reveals.revealed()).toEqual(['password']);
    expect(seen.at(-1)).toEqual(['password']);
    vi.advanceTimersByTime(500);
    expect(reveals.revealed()).toEqual([]);
    expect(seen.at(-1)).toEqual([]);
    reveals.stop();
  });

  it('takes an unknown duration as the default 30 seconds, and a later duration only for later reveals', () => {
    const reveals = createReveals(browserTimers, () => undefined);
    reveals.start();
    reveals.reveal('password', 12_345);
    reveals.reveal('pin', 60_000);
    vi.advanceTimersByTime(30_500);
    expect(reveals.revealed()).toEqual(['pin']);
    reveals.stop();
    expect(reveals.revealed()).toEqual([]);
  });

  it('saves 500 ms after the last change, and at once on close', () => {
    const save = vi.fn(async () => undefined);
    const saver = createMaskSaver(save, browserTimers);
    saver.schedule(['username']);
    vi.advanceTimersByTime(400);
    saver.schedule(['username', 'url']);
    vi.advanceTimersByTime(400);
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(100);
    expect(save).toHaveBeenCalledExactlyOnceWith(['username', 'url']);

    save.mockClear();
    saver.schedule(['url']);
    vi.advanceTimersByTime(100);
    saver.closeNow(['url']);
    vi.advanceTimersByTime(1_000);
    expect(save).toHaveBeenCalledExactlyOnceWith(['url']);

    save.mockClear();
    saver.schedule([]);
    saver.closeNow([]);
    vi.advanceTimersByTime(1_000);
    expect(save).not.toHaveBeenCalled();
  });
});

import { describe, expect, it } from 'vitest';

import type { ToastInput } from '$lib/feedback/toasts';

import { copySuccessToast, copyTextToClipboard, NOTHING_TO_COPY, type ClipboardEnvironment, type CopyOptions } from './clipboard';

function fakeClipboard(platform: 'works' | 'fails', selection: 'works' | 'fails', readBack: 'works' | 'fails' = 'works') {
  const log: string[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const toasts: ToastInput[] = [];
  let content = 'before';
  const env: ClipboardEnvironment = {
    async writeText(text) {
      log.push(`write ${JSON.stringify(text)}`);
      if (platform === 'fails') throw new Error('denied');
      content = text;
    },
    async readText() {
      log.push('read');
      if (readBack === 'fails') throw new Error('denied');
      return content;
    },
    copyBySelection(text) {
      log.push(`select ${JSON.stringify(text)}`);
      if (selection === 'fails') return false;
      content = text;
      return true;
    },
    setTimeout(fn, ms) {
      timers.push({ fn, ms });
      return timers.length;
    },
    toast: (input) => void toasts.push(input),
  };
  // The user copies something else meanwhile.
  const userCopies = (text: string) => void (content = text);
  return { env, log, timers, toasts, content: () => content, userCopies };
}

describe('copy success toast', () => {
  it.each<[string, number | CopyOptions | undefined, ToastInput]>([
    ['defaults', undefined, { messageKey: 'ephemeral.copy.success', messageParams: { seconds: 30 }, tone: 'success', dedupeKey: 'clipboard' }],
    ['a delay as a number', 12_500, { messageKey: 'ephemeral.copy.success', messageParams: { seconds: 12 }, tone: 'success', dedupeKey: 'clipboard' }],
    ['no clearing', 0, { messageKey: 'ephemeral.copy.successPlain', messageParams: {}, tone: 'success', dedupeKey: 'clipboard' }],
    [
      'a label',
      { successMessageParams: { label: 'Password' } },
      { messageKey: 'ephemeral.copy.successLabel', messageParams: { label: 'Password', seconds: 30 }, tone: 'success', dedupeKey: 'clipboard' },
    ],
    [
      'a label without clearing',
      { clearAfterMs: 0, successMessageParams: { label: 'Password' } },
      { messageKey: 'ephemeral.copy.successLabelPlain', messageParams: { label: 'Password' }, tone: 'success', dedupeKey: 'clipboard' },
    ],
    [
      'the caller’s own key',
      { clearAfterMs: 0, successMessageKey: 'about.revisionCopied', successMessageParams: { label: 'x' } },
      { messageKey: 'about.revisionCopied', messageParams: { seconds: 0, label: 'x' }, tone: 'success', dedupeKey: 'clipboard' },
    ],
  ])('%s', (_name, options, toast) => {
    expect(copySuccessToast(options)).toEqual(toast);
  });
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('copyTextToClipboard', () => {
  it('refuses empty text before touching the clipboard', async () => {
    const c = fakeClipboard('works', 'works');
    await expect(copyTextToClipboard('', undefined, c.env)).rejects.toThrow(NOTHING_TO_COPY);
    expect(c.log).toEqual([]);
  });

  it('copies, says so and clears after the delay', async () => {
    const c = fakeClipboard('works', 'works');
    expect(await copyTextToClipboard('secret', 5000, c.env)).toBe(true);
    expect(c.content()).toBe('secret');
    expect(c.toasts.map((t) => t.messageKey)).toEqual(['ephemeral.copy.success']);
    expect(c.timers.map((t) => t.ms)).toEqual([5000]);
    c.timers[0].fn();
    await settle();
    expect(c.content()).toBe('');
  });

  it.each([
    // read back, what the clipboard holds at the delay → what it holds after
    ['still the copied text', 'works', null, ''],
    ['what the user copied since', 'works', 'my note', 'my note'],
    ['unreadable: the secret must not linger', 'fails', 'my note', ''],
    ['unreadable and unchanged', 'fails', null, ''],
  ] as const)('clearing when the clipboard holds %s', async (_name, readBack, since, after) => {
    const c = fakeClipboard('works', 'works', readBack);
    await copyTextToClipboard('secret', 5000, c.env);
    if (since !== null) c.userCopies(since);
    c.timers[0].fn();
    await settle();
    expect(c.content()).toBe(after);
  });

  it.each([
    // the host's answer → what the clipboard holds after, and what the page itself did
    ['holds the copied text', 'holds', ''],
    ['holds what the user copied since', 'other', 'my note'],
    ['cannot tell', 'fails', ''],
  ] as const)('where the host compares, it clears when it %s', async (_name, host, after) => {
    const c = fakeClipboard('works', 'works', 'fails');
    const asked: string[] = [];
    c.env.clearIfHolds = async (text) => {
      asked.push(text);
      if (host === 'fails') throw new Error('not available');
      if (c.content() !== text) return false;
      c.userCopies('');
      return true;
    };
    await copyTextToClipboard('secret', 5000, c.env);
    if (host === 'other') c.userCopies('my note');
    c.timers[0].fn();
    await settle();
    expect(asked).toEqual(['secret']);
    expect(c.content()).toBe(after);
    // The page reads and writes only when the host could not tell.
    expect(c.log.slice(1)).toEqual(host === 'fails' ? ['read', 'write ""'] : []);
  });

  it('with a delay of 0 shows the plain toast and never clears', async () => {
    const c = fakeClipboard('works', 'works');
    await copyTextToClipboard('secret', 0, c.env);
    expect(c.toasts.map((t) => t.messageKey)).toEqual(['ephemeral.copy.successPlain']);
    expect(c.timers).toEqual([]);
  });

  it('falls back to selecting the text when the platform clipboard refuses', async () => {
    const c = fakeClipboard('fails', 'works');
    expect(await copyTextToClipboard('secret', { showFeedback: false }, c.env)).toBe(true);
    expect(c.log).toEqual(['write "secret"', 'select "secret"']);
    expect(c.toasts).toEqual([]);
    // Clearing is tried; its failure is ignored.
    c.timers[0].fn();
    await settle();
    expect(c.log.slice(2)).toEqual(['read', 'write ""']);
  });

  it('reports when both ways fail and schedules nothing', async () => {
    const c = fakeClipboard('fails', 'fails');
    expect(await copyTextToClipboard('secret', undefined, c.env)).toBe(false);
    expect(c.toasts).toEqual([{ messageKey: 'ephemeral.copy.failed', tone: 'error', dedupeKey: 'clipboard', action: 'report-bug' }]);
    expect(c.timers).toEqual([]);
    expect(c.content()).toBe('before');
  });
});

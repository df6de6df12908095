import { describe, expect, it } from 'vitest';
import { BLOCKING_CHECK_ORDER, SAVE_WARNING_ORDER, firstCheckOutcome, type ItemCheckReport } from './checks';
import { ItemEditorFlow, initialFlowState, type EditorForm, type EditorSaved } from './editor_flow';
import { scheduleInputs, scheduledPublishAt } from './schedule';
import { orderCategoryTabs, recentCategoryIds, splitCategoryTabs, splitRecentCategoryOptions } from './category_tabs';
import type { EditorServices, Payload } from './services';
import type { DuplicateHint } from '$lib/tools/engine';

const report = (blocking: Record<string, string> = {}, warnings: string[] = [], payload: Payload = {}): ItemCheckReport => ({
  payload,
  blocking,
  warnings,
});

describe('the order of the checks', () => {
  it('shows the first blocking check of the fixed order, whatever else fails', () => {
    BLOCKING_CHECK_ORDER.forEach((check, index) => {
      const failing = Object.fromEntries(BLOCKING_CHECK_ORDER.slice(index).reverse().map((c) => [c, `key.${c}`]));
      expect(firstCheckOutcome(report(failing, [...SAVE_WARNING_ORDER]))).toEqual({ kind: 'block', check, messageKey: `key.${check}` });
    });
    expect(BLOCKING_CHECK_ORDER).toEqual(['bankIban', 'bankSwiftBic', 'cryptoMnemonic', 'ipAddress', 'port', 'macAddress', 'memberId', 'vin']);
  });

  it('shows one warning, the first of its order, only when nothing blocks', () => {
    SAVE_WARNING_ORDER.forEach((warning, index) => {
      expect(firstCheckOutcome(report({}, [...SAVE_WARNING_ORDER.slice(index)].reverse()))).toEqual({ kind: 'warn', warning });
    });
    expect(firstCheckOutcome(report())).toEqual({ kind: 'pass' });
    // A check this page does not know still stops the write.
    expect(firstCheckOutcome(report({ newRule: 'key.new' }, ['paymentCardLuhn']))).toEqual({ kind: 'block', check: 'newRule', messageKey: 'key.new' });
  });
});

// Services that record their calls; each answer can be replaced per test.
function recording(overrides: Partial<EditorServices> = {}) {
  const calls: [string, unknown[]][] = [];
  const record =
    <T>(name: string, answer: (...args: never[]) => T) =>
    (...args: unknown[]) => {
      calls.push([name, args]);
      return answer(...(args as never[]));
    };
  const base: EditorServices = {
    touchActivity: record('touchActivity', () => Promise.resolve(null)),
    evaluateItemChecks: record('evaluateItemChecks', (_c: string, payload: Payload) => Promise.resolve(report({}, [], payload))),
    findDuplicateHints: record('findDuplicateHints', () => Promise.resolve([] as DuplicateHint[])),
    dismissDuplicateHints: record('dismissDuplicateHints', () => Promise.resolve(null)),
    createAssetItem: record('createAssetItem', (category: string, title: string) =>
      Promise.resolve({ id: 'new-1', category, title, updatedAt: 1 }),
    ),
    updateAssetItem: record('updateAssetItem', () => Promise.resolve(null)),
    withTotpMetaFieldTypes: record('withTotpMetaFieldTypes', (_p: Payload, extras: string[]) => Promise.resolve([...extras, 'totpMeta'])),
    saveAssetItemDraft: record('saveAssetItemDraft', () => Promise.resolve('published' as const)),
    readItemExpiryOffer: record('readItemExpiryOffer', () => Promise.resolve({ expiry: null, withinReminderWindow: false })),
    shouldSuggestTag: record('shouldSuggestTag', () => Promise.resolve(true)),
    featureOn: () => true,
  };
  const services = { ...base };
  for (const [name, fn] of Object.entries(overrides)) (services as Record<string, unknown>)[name] = record(name, fn as never);
  return { services, calls, names: () => calls.map(([name]) => name).filter((n) => n !== 'touchActivity') };
}

function editor(
  overrides: Partial<EditorServices> = {},
  commitPendingTags = () => Promise.resolve(),
  commitPendingFields: (form: EditorForm) => Promise<void> = () => Promise.resolve(),
) {
  const rec = recording(overrides);
  const state = initialFlowState();
  const form: EditorForm = { category: 'payment-card', title: 'Card', payload: { pan: '1234' }, extraFieldTypes: [], tagIds: [] };
  const saved: EditorSaved[] = [];
  const toasts: string[] = [];
  let closed = 0;
  const flow = new ItemEditorFlow(
    state,
    form,
    { mode: 'create', item: null, checklistItemId: null, hasDraft: () => false },
    rec.services,
    {
      text: (key) => `text:${key}`,
      commitPendingFields: () => commitPendingFields(form),
      commitPendingTags,
      onSaved: (s) => saved.push(s),
      onClose: () => (closed += 1),
      toast: (key) => toasts.push(key),
      onDraftSaved: () => undefined,
    },
  );
  return { flow, state, form, saved, toasts, closed: () => closed, ...rec };
}

describe('saving from the editor', () => {
  it('asks one warning per attempt; "Save anyway" writes without checking again', async () => {
    const e = editor({
      evaluateItemChecks: (_c: string, payload: Payload) =>
        Promise.resolve(report({}, ['financialFieldFormat', 'paymentCardLuhn'], { ...payload, currencyCode: 'USD' })),
    });
    await e.flow.submit();
    expect(e.state.warning).toBe('paymentCardLuhn');
    expect(e.state.saving).toBe(true);
    expect(e.names()).toEqual(['evaluateItemChecks']);
    // The normalised payload is what the form shows and what is written.
    expect(e.form.payload).toEqual({ pan: '1234', currencyCode: 'USD' });
    await e.flow.warningSaveAnyway();
    expect(e.state.warning).toBeNull();
    expect(e.names()).toEqual(['evaluateItemChecks', 'findDuplicateHints', 'createAssetItem', 'readItemExpiryOffer']);
    expect(e.saved).toEqual([{ mode: 'create', item: { id: 'new-1', category: 'payment-card', title: 'Card', updatedAt: 1 }, checklistItemId: null }]);
    expect(e.closed()).toBe(1);
    expect([e.state.saving, e.state.checking]).toEqual([false, false]);
  });

  it('"Go back" on a warning writes nothing and clears the busy flags', async () => {
    const e = editor({ evaluateItemChecks: () => Promise.resolve(report({}, ['retailFieldFormat'])) });
    await e.flow.submit();
    e.flow.warningGoBack();
    expect(e.names()).toEqual(['evaluateItemChecks']);
    expect([e.state.saving, e.state.checking, e.state.warning]).toEqual([false, false, null]);
    // The next attempt asks again.
    await e.flow.submit();
    expect(e.state.warning).toBe('retailFieldFormat');
  });

  it('a blocking check stops with its text and keeps the form', async () => {
    const e = editor({ evaluateItemChecks: (_c: string, p: Payload) => Promise.resolve(report({ bankIban: 'assets.form.bank.invalidIban' }, ['paymentCardLuhn'], p)) });
    await e.flow.submit();
    expect(e.state.error).toBe('text:assets.form.bank.invalidIban');
    expect(e.state.warning).toBeNull();
    expect(e.names()).toEqual(['evaluateItemChecks']);
    expect(e.form.payload).toEqual({ pan: '1234' });
    expect([e.state.saving, e.state.checking]).toEqual([false, false]);
  });

  it('a service failure shows its message and the form keeps its values', async () => {
    const e = editor({ createAssetItem: () => Promise.reject({ code: 'x', message: 'Title is required.' }) });
    await e.flow.submit();
    expect(e.state.error).toBe('Title is required.');
    expect(e.form).toMatchObject({ title: 'Card', payload: { pan: '1234' } });
    expect(e.closed()).toBe(0);
    expect([e.state.saving, e.state.checking]).toEqual([false, false]);
    const bare = editor({ createAssetItem: () => Promise.reject(42) });
    await bare.flow.submit();
    expect(bare.state.error).toBe('text:assets.modal.saveFailed');
  });

  it('an invalid tag name stops the save with its text before any check', async () => {
    const e = editor({}, () => Promise.reject(new Error('Tag name is too long.')));
    await e.flow.submit();
    expect(e.state.error).toBe('Tag name is too long.');
    expect(e.names()).toEqual([]);
  });

  it.each([
    ['a secret typed into the paste box is applied before the checks and written', null, { pan: '1234', totpSecret: 'JBSWY3DPEHPK3PXP' }],
    ['a paste box value that cannot be taken stops the save with its error', 'TOTP secret contains invalid Base32 characters', null],
  ] as const)('%s', async (_name, failure, written) => {
    const e = editor({}, undefined, async (form) => {
      if (failure) throw new Error(failure);
      form.payload = { ...form.payload, totpSecret: 'JBSWY3DPEHPK3PXP' };
    });
    await e.flow.submit();
    expect(e.state.error).toBe(failure);
    if (written) {
      expect(e.names()).toEqual(['evaluateItemChecks', 'findDuplicateHints', 'createAssetItem', 'readItemExpiryOffer']);
      expect(e.calls.find(([name]) => name === 'createAssetItem')![1][2]).toEqual(written);
    } else {
      expect(e.names()).toEqual([]);
      expect([e.state.saving, e.state.checking]).toEqual([false, false]);
    }
  });

  it('duplicate hints open the sheet; "Save anyway" dismisses, writes and offers #possible-duplicate', async () => {
    const hints: DuplicateHint[] = [{ kind: 'duplicate_login', otherAssetItemId: 'o', otherTitle: 'Other', messageKey: 'm', dismissalKey: 'k1' }];
    const e = editor({ findDuplicateHints: () => Promise.resolve(hints) });
    await e.flow.submit();
    expect(e.state.duplicateOpen).toBe(true);
    expect(e.state.saving).toBe(true);
    expect(e.names()).toEqual(['evaluateItemChecks', 'findDuplicateHints']);
    await e.flow.duplicateSaveAnyway(['k1']);
    expect(e.names()).toEqual(['evaluateItemChecks', 'findDuplicateHints', 'evaluateItemChecks', 'dismissDuplicateHints', 'createAssetItem', 'shouldSuggestTag']);
    expect(e.calls.find(([n]) => n === 'dismissDuplicateHints')?.[1].slice(0, 2)).toEqual([hints, ['k1']]);
    expect(e.state.suggestion).toEqual({ slug: 'possible-duplicate', itemId: 'new-1' });
    expect(e.closed()).toBe(1);
  });

  it('"Go back" on the duplicate sheet writes nothing', async () => {
    const e = editor({ findDuplicateHints: () => Promise.resolve([{ kind: 'duplicate_title', otherAssetItemId: 'o', otherTitle: 'T', messageKey: 'm', dismissalKey: 'k' }]) });
    await e.flow.submit();
    e.flow.duplicateGoBack();
    expect([e.state.duplicateOpen, e.state.saving, e.state.checking]).toEqual([false, false, false]);
    expect(e.names()).not.toContain('createAssetItem');
  });

  it('offers #expiring-soon after a save inside the reminder window and keeps the flags for the sheet', async () => {
    const e = editor({ readItemExpiryOffer: () => Promise.resolve({ expiry: { expiryDate: '2027-01-01', renewalNotes: '', notes: '' }, withinReminderWindow: true }) });
    await e.flow.submit();
    expect(e.state.suggestion).toEqual({ slug: 'expiring-soon', itemId: 'new-1' });
    expect(e.closed()).toBe(1);
    const outside = editor({ readItemExpiryOffer: () => Promise.resolve({ expiry: { expiryDate: '2099-01-01', renewalNotes: '', notes: '' }, withinReminderWindow: false }) });
    await outside.flow.submit();
    expect(outside.state.suggestion).toBeNull();
  });

  it('an authenticator saves its meta field types', async () => {
    const e = editor();
    e.form.category = 'totp';
    await e.flow.submit();
    expect(e.calls.find(([n]) => n === 'createAssetItem')?.[1][4]).toEqual(['totpMeta']);
  });
});

describe('the schedule inputs', () => {
  it('reads a date and time as local time; an empty or malformed time is 00:00', () => {
    expect(scheduledPublishAt('2030-04-05', '13:07')).toBe(new Date(2030, 3, 5, 13, 7, 0, 0).getTime());
    const midnight = new Date(2030, 3, 5, 0, 0, 0, 0).getTime();
    for (const time of ['', 'x', '13', '13:', 'ab:cd', ':30']) expect(scheduledPublishAt('2030-04-05', time)).toBe(midnight);
    for (const date of ['', '2030-04', '2030-04-05-01', '2030-xx-05', '2030--05']) expect(scheduledPublishAt(date, '10:00')).toBeNull();
  });

  it('shows a stored schedule zero-padded, and nothing without one', () => {
    expect(scheduleInputs(new Date(2031, 0, 2, 3, 4).getTime())).toEqual({ date: '2031-01-02', time: '03:04' });
    expect(scheduleInputs(null)).toEqual({ date: '', time: '' });
  });
});

describe('the category tab helpers', () => {
  const options = [
    { id: 'credential', label: 'Login', source: 'builtin' },
    { id: 'bank', label: 'Bank account', source: 'builtin' },
    { id: 'server', label: 'Server', source: 'official' },
    { id: 'vehicle', label: 'Vehicle', source: 'official' },
    { id: 'zeta', source: 'user' },
  ];

  it('splits tabs: built-in, used and selected first by count then label; the rest by label', () => {
    const { primary, overflow } = splitCategoryTabs(options, { server: 3, credential: 3, bank: 1 }, 'zeta');
    expect(primary.map((o) => o.id)).toEqual(['credential', 'server', 'bank', 'zeta']);
    expect(overflow.map((o) => o.id)).toEqual(['vehicle']);
  });

  it('orders every tab by count, moving the selected one first unless it is "all"', () => {
    const counts = { bank: 2, vehicle: 5 };
    expect(orderCategoryTabs(options, counts, 'all').map((o) => o.id)).toEqual(['vehicle', 'bank', 'credential', 'server', 'zeta']);
    expect(orderCategoryTabs(options, counts, 'server').map((o) => o.id)).toEqual(['server', 'vehicle', 'bank', 'credential', 'zeta']);
  });

  it('takes the first four distinct recent categories and splits the options by them', () => {
    const recent = ['bank', 'bank', 'gone', 'server', 'credential', 'zeta', 'vehicle'].map((category) => ({ category }));
    const ids = recentCategoryIds(recent);
    expect(ids).toEqual(['bank', 'gone', 'server', 'credential']);
    const split = splitRecentCategoryOptions(options, [...ids, 'bank']);
    expect(split.recent.map((o) => o.id)).toEqual(['bank', 'server', 'credential']);
    expect(split.rest.map((o) => o.id)).toEqual(['vehicle', 'zeta']);
  });
});

describe('the draft badge cache', () => {
  it('replaces the states of the ids it reads and leaves the others', async () => {
    const { refreshDraftBadges, getDraftBadge, clearDraftBadge } = await import('./draft_badges');
    await refreshDraftBadges(['a', 'b'], true, () => Promise.resolve({ a: 'draft', b: 'scheduled' }));
    await refreshDraftBadges(['b', 'c'], true, () => Promise.resolve({ c: 'ready' }));
    expect([getDraftBadge('a'), getDraftBadge('b'), getDraftBadge('c')]).toEqual(['draft', null, 'ready']);
    let asked = false;
    await refreshDraftBadges(['a'], false, () => ((asked = true), Promise.resolve({})));
    await refreshDraftBadges([], true, () => ((asked = true), Promise.resolve({})));
    expect(asked).toBe(false);
    clearDraftBadge('a');
    expect(getDraftBadge('a')).toBeNull();
  });
});

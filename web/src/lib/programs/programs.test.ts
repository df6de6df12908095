import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { featureToggles } from '$lib/features';
import { programRowCounts } from '$lib/shell/plugs';
import type { VaultEventEnvelope } from '$lib/events';
import {
  checkAddDelegation,
  createIssuanceFromUi,
  canRevokeDelegation,
  delegationStatus,
  handOverLinks,
  addDelegation,
  loadIssuerIssuances,
  issuedState,
  programsNavState,
  pushTargetIssuance,
  resetProgramsPageState,
  useProgramsCalls,
  verifierCandidates,
  workspaceBody,
  workspaceViewOf,
  type IssuerIssuanceSummary,
  type ProgramsCalls,
} from './programs';
import {
  getProgramRedeemState,
  programRedeemState,
  redeemRetryCount,
  resetProgramRedeemState,
  startProgramRedeem,
  useRedeemCalls,
  type RedeemCalls,
  type RedeemOutboxEntry,
} from './redeem_state';
import {
  VERIFY_AUTO_DISMISS_MS,
  createVerifyOverlayController,
  parsePointsDebit,
  redeemActionForNewResult,
  redeemButtonEnabled,
} from './verify_overlay';
import type { IssuanceTtlCheckResult } from './ttl_proof';

// ---- the redeem state --------------------------------------------------------------------------

function fakeRedeem(options: { fail?: unknown } = {}) {
  let listener: ((e: VaultEventEnvelope) => void) | null = null;
  let entry: RedeemOutboxEntry | null = null;
  const requests: unknown[] = [];
  const calls: RedeemCalls = {
    request: async (input) => {
      requests.push(input);
      if (options.fail !== undefined) throw options.fail;
      return {
        deepLinkUrl: 'https://vault.example/?m=redeem',
        outboxId: 'out-1',
        threadId: 'thread-1',
        recipientDid: 'did:key:issuer',
        recipientHint: null,
        deliveredViaRelay: false,
      };
    },
    outboxEntry: async () => entry,
    subscribe: (fn) => {
      listener = fn;
      return () => (listener = null);
    },
    activeVaultId: () => 'vault-a',
  };
  const event = (type: string, fields: Record<string, unknown>, vaultId = 'vault-a') =>
    listener?.({ vaultId, payload: { type, ...fields } } as unknown as VaultEventEnvelope);
  const setEntry = (disposition: string, transportRefJson: string | null = null) =>
    (entry = { id: 'out-1', disposition, threadId: 'thread-1', transportRefJson });
  return { calls, event, setEntry, requests };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('redeem state', () => {
  afterEach(() => useRedeemCalls(null));

  it('starts pending, keeps the link no relay carried, and ends redeemed on the acknowledgement', async () => {
    const fake = fakeRedeem();
    useRedeemCalls(fake.calls);
    fake.setEntry('pending_ack', '{"threadId":"thread-1","programRedeem":true,"retryCount":0}');
    await startProgramRedeem('iss-1', 'did:key:holder');
    expect(getProgramRedeemState()).toMatchObject({ status: 'pending_ack', outboxId: 'out-1', threadId: 'thread-1', handOverLink: 'https://vault.example/?m=redeem' });
    fake.event('IssuanceRedeemedAckApplied', { issuanceId: 'iss-1', threadId: 'other-thread', ackStatus: 'redeemed' });
    fake.event('IssuanceRedeemedAckApplied', { issuanceId: 'iss-1', threadId: 'thread-1', ackStatus: 'redeemed' }, 'vault-b');
    expect(getProgramRedeemState().status).toBe('pending_ack');
    fake.event('IssuanceRedeemedAckApplied', { issuanceId: 'iss-1', threadId: 'thread-1', ackStatus: 'redeemed' });
    expect(getProgramRedeemState().status).toBe('redeemed');
    // A later outbox update of an acknowledged entry leaves the state.
    fake.setEntry('ack_applied');
    fake.event('ShareOutboxEntryDispositionUpdated', { entryId: 'out-1' });
    await flush();
    expect(getProgramRedeemState().status).toBe('redeemed');
  });

  it.each([
    ['the acknowledgement first', ['ack', 'outbox']],
    ['the outbox update first', ['outbox', 'ack']],
  ])('a rejection ends in error with %s', async (_name, order) => {
    const fake = fakeRedeem();
    useRedeemCalls(fake.calls);
    fake.setEntry('pending_ack');
    await startProgramRedeem('iss-1', 'did:key:holder', 5);
    for (const step of order) {
      if (step === 'ack') fake.event('IssuanceRedeemedAckApplied', { issuanceId: 'iss-1', threadId: 'thread-1', ackStatus: 'rejected' });
      else {
        fake.setEntry('rejected');
        fake.event('ShareOutboxEntryDispositionUpdated', { entryId: 'out-1' });
        await flush();
      }
      expect(getProgramRedeemState().status).toBe('error');
    }
    expect(fake.requests).toEqual([{ issuanceId: 'iss-1', holderKeyDid: 'did:key:holder', pointsDebit: 5 }]);
  });

  it.each([
    ['already_redeemed', 'already_redeemed'],
    ['redeemed', 'redeemed'],
    ['rejected', 'error'],
  ])('an acknowledgement "%s" gives %s', async (ack, status) => {
    const fake = fakeRedeem();
    useRedeemCalls(fake.calls);
    await startProgramRedeem('iss-1', 'did:key:holder');
    fake.event('IssuanceRedeemedAckApplied', { issuanceId: 'iss-1', threadId: 'thread-1', ackStatus: ack });
    expect(getProgramRedeemState().status).toBe(status);
  });

  it.each([
    [null, 0],
    ['not json', 0],
    ['{}', 0],
    ['{"retryCount":"2"}', 0],
    ['{"retryCount":0}', 0],
    ['{"retryCount":2}', 2],
  ])('reads the re-send count of %s as %d', (ref, count) => {
    expect(redeemRetryCount(ref)).toBe(count);
  });

  it('shows retrying once the outbox entry was re-sent, and error when retries ran out', async () => {
    const fake = fakeRedeem();
    useRedeemCalls(fake.calls);
    fake.setEntry('pending_ack', '{"retryCount":1}');
    await startProgramRedeem('iss-1', 'did:key:holder');
    expect(getProgramRedeemState().status).toBe('retrying');
    fake.setEntry('retry_exhausted', '{"retryCount":3}');
    fake.event('SyncShareOutboxMerged', { serverTime: 1 });
    await flush();
    expect(getProgramRedeemState()).toMatchObject({ status: 'error', error: null });
  });

  it.each([
    [{ code: 'redeem_refused', message: 'Active redeem delegation required.' }, 'Active redeem delegation required.'],
    [{}, 'Could not redeem this program.'],
  ])('a refused request ends in error with its message (%o)', async (thrown, message) => {
    const fake = fakeRedeem({ fail: thrown });
    useRedeemCalls(fake.calls);
    await expect(startProgramRedeem('iss-1', 'did:key:holder')).rejects.toBe(thrown);
    expect(get(programRedeemState)).toMatchObject({ status: 'error', error: message });
    resetProgramRedeemState();
    expect(getProgramRedeemState()).toMatchObject({ status: 'idle', issuanceId: null, error: null });
  });
});

// ---- the overlay -------------------------------------------------------------------------------

describe('verification overlay', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('dismisses itself after 10 s, never while a redeem is pending, and restarts when it stops', () => {
    const dismiss = vi.fn();
    const overlay = createVerifyOverlayController(dismiss);
    vi.advanceTimersByTime(VERIFY_AUTO_DISMISS_MS - 1);
    overlay.setPending(true);
    vi.advanceTimersByTime(60_000);
    expect(dismiss).not.toHaveBeenCalled();
    overlay.setPending(false);
    vi.advanceTimersByTime(VERIFY_AUTO_DISMISS_MS - 1);
    expect(dismiss).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(dismiss).toHaveBeenCalledTimes(1);
  });

  it('ignores clicks in the redeem area and any click while pending', () => {
    const dismiss = vi.fn();
    const overlay = createVerifyOverlayController(dismiss);
    overlay.click(true);
    overlay.setPending(true);
    overlay.click(false);
    expect(dismiss).not.toHaveBeenCalled();
    overlay.setPending(false);
    overlay.click(false);
    expect(dismiss).toHaveBeenCalledTimes(1);
    overlay.stop();
    vi.advanceTimersByTime(VERIFY_AUTO_DISMISS_MS);
    expect(dismiss).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['0', null],
    ['abc', null],
    ['', null],
    ['-3', null],
    ['1.5', null],
    ['1e3', null],
    [' 25 ', 25],
  ])('reads the points entry %j as %s', (text, debit) => {
    expect(parsePointsDebit(text)).toBe(debit);
  });

  const pass = (fields: Partial<Extract<IssuanceTtlCheckResult, { ok: true }>> = {}): IssuanceTtlCheckResult => ({
    ok: true,
    issuanceId: 'iss-1',
    holderKeyDid: 'did:key:holder',
    programKind: 'membership',
    programName: 'Gym',
    externalRef: null,
    issuerName: 'Club',
    canRedeem: true,
    ...fields,
  });

  it.each([
    ['a pass that may be redeemed', pass(), { issuanceId: null, status: 'idle' }, '', true],
    ['a pass without redeem', pass({ canRedeem: false }), { issuanceId: null, status: 'idle' }, '', false],
    ['a fail', { ok: false, reason: 'qr_expired' }, { issuanceId: null, status: 'idle' }, '', false],
    ['a redeem pending for another pass', pass(), { issuanceId: 'iss-2', status: 'pending_ack' }, '', false],
    ['this pass already redeemed', pass(), { issuanceId: 'iss-1', status: 'redeemed' }, '', false],
    ['another pass redeemed before', pass(), { issuanceId: 'iss-2', status: 'redeemed' }, '', true],
    ['this pass after an error', pass(), { issuanceId: 'iss-1', status: 'error' }, '', true],
    ['points without an entry', pass({ programKind: 'points' }), { issuanceId: null, status: 'idle' }, ' ', false],
    ['points with an entry', pass({ programKind: 'points' }), { issuanceId: null, status: 'idle' }, '3', true],
  ] as const)('Redeem for %s: %s', (_name, result, redeem, points, enabled) => {
    expect(redeemButtonEnabled(result as IssuanceTtlCheckResult, redeem, points)).toBe(enabled);
  });

  it.each([
    [{ ok: false, reason: 'sig_invalid' }, 'iss-1', 'reset'],
    [pass(), 'iss-1', 'none'],
    [pass(), 'iss-2', 'resetAndRefresh'],
    [pass(), null, 'resetAndRefresh'],
  ] as const)('a new result %o after %s: %s', (result, last, action) => {
    expect(redeemActionForNewResult(result as IssuanceTtlCheckResult, last)).toBe(action);
  });
});

// ---- the delegation panel ------------------------------------------------------------------------

describe('verifier delegation panel', () => {
  const contacts = [
    { id: 'c-ok', displayName: 'Vera', primaryDid: 'did:key:vera', trustState: 'verified' },
    { id: 'c-blocked', displayName: 'Bo', primaryDid: 'did:key:bo', trustState: 'blocked' },
    { id: 'c-nodid', displayName: 'Nemo', primaryDid: null, trustState: 'unverified' },
    { id: 'c-blank', displayName: 'Blank', primaryDid: '  ', trustState: 'verified' },
  ];
  const all = { sync_slices: true, redeem: true, verify_ttl: true };

  it('offers neither blocked contacts nor contacts without a Key DID', () => {
    expect(verifierCandidates(contacts).map((c) => c.id)).toEqual(['c-ok']);
  });

  it.each([
    ['no contact chosen', '', all, { ok: false, errorKey: 'issuance.delegation.errors.selectContactRequired' }],
    ['a contact without a Key DID', 'c-nodid', all, { ok: false, errorKey: 'issuance.delegation.errors.selectContactRequired' }],
    ['no scope', 'c-ok', { sync_slices: false, redeem: false, verify_ttl: false }, { ok: false, errorKey: 'issuance.delegation.errors.scopeRequired' }],
    ['all scopes, in their order', 'c-ok', { verify_ttl: true, redeem: true, sync_slices: true }, { ok: true, verifierKeyDid: 'did:key:vera', scopes: ['sync_slices', 'redeem', 'verify_ttl'] }],
    ['two scopes', 'c-ok', { verify_ttl: true, redeem: false, sync_slices: true }, { ok: true, verifierKeyDid: 'did:key:vera', scopes: ['sync_slices', 'verify_ttl'] }],
  ])('adding with %s', (_name, contactId, scopes, expected) => {
    expect(checkAddDelegation(contacts, contactId, scopes)).toEqual(expected);
  });

  it.each([
    [{ revokedAt: null, validUntil: null }, 'active'],
    [{ revokedAt: null, validUntil: 1_000 }, 'active'],
    [{ revokedAt: null, validUntil: 999 }, 'expired'],
    [{ revokedAt: 5, validUntil: null }, 'revoked'],
    [{ revokedAt: 5, validUntil: 999 }, 'revoked'],
  ])('a delegation %o shows %s at 1000', (d, status) => {
    expect(delegationStatus(d, 1_000)).toBe(status);
  });

  it.each([
    ['active', false, true],
    ['expired', false, true],
    ['revoked', false, false],
    ['active', true, false],
    ['expired', true, false],
  ] as const)('Revoke on a %s delegation (saving %s) is offered: %s', (status, saving, offered) => {
    expect(canRevokeDelegation(status, saving)).toBe(offered);
  });

  it('pushes the panel pass, else the plan newest pass', () => {
    const issued = [
      { issuanceId: 'old', programId: 'p1', lastUpdatedAt: 1 },
      { issuanceId: 'new', programId: 'p1', lastUpdatedAt: 9 },
      { issuanceId: 'other', programId: 'p2', lastUpdatedAt: 20 },
    ] as IssuerIssuanceSummary[];
    expect(pushTargetIssuance('given', 'p1', issued)).toBe('given');
    expect(pushTargetIssuance(undefined, 'p1', issued)).toBe('new');
    expect(pushTargetIssuance(undefined, 'p3', issued)).toBeNull();
  });
});

// ---- page state and availability -----------------------------------------------------------------

function fakePrograms(overrides: Partial<ProgramsCalls> = {}): ProgramsCalls & { log: string[] } {
  const log: string[] = [];
  const summary = { issuanceId: 'iss-new', programId: 'p1', programKind: 'membership', externalRef: null, status: 'active', lastUpdatedAt: 1, assetItemId: 'a', contactId: 'c', fields: [] };
  const calls = {
    createProgram: vi.fn(),
    archiveProgram: vi.fn(),
    getProgram: vi.fn(),
    listPrograms: async () => [],
    createIssuance: async () => (log.push('create'), summary),
    supersedeIssuance: vi.fn(),
    setIssuanceStatus: vi.fn(),
    listIssued: async () => (log.push('list'), [summary]),
    detail: vi.fn(),
    issueToHolder: async () => (log.push('issue'), { deepLinkUrl: 'https://vault.example/?m=issue', outboxId: 'o' }),
    addDelegation: async () => ({
      delegation: { id: 'd', programId: 'p1', verifierKeyDid: 'did:key:v', scopes: ['redeem'], validUntil: null, revokedAt: null, createdAt: 1 },
      slice: { deepLinkUrl: 'https://vault.example/?m=slice', outboxId: 'o2', recipientDid: 'did:key:v', recipientHint: 'Vera', deliveredViaRelay: false },
    }),
    revokeDelegation: vi.fn(),
    listDelegations: async () => [],
    pushSlices: async () => ({ slices: [] }),
    listVerifierSlices: async () => [],
    takeOutgoing: async () => [],
    rowCounts: async () => (log.push('counts'), { issuerRegistry: 1, verifierSlices: 0 }),
    ...overrides,
  } as unknown as ProgramsCalls;
  return Object.assign(calls, { log });
}

describe('programs page state', () => {
  afterEach(() => {
    useProgramsCalls(null);
    resetProgramsPageState();
    featureToggles.set(null);
    programRowCounts.set(null);
  });

  it('creates a pass without issuing it unless asked, and reads the role rows after the list', async () => {
    const fake = fakePrograms();
    useProgramsCalls(fake);
    expect(await createIssuanceFromUi({ programId: 'p1', contactId: 'c', issueAfterCreate: false })).toEqual({ issuanceId: 'iss-new' });
    expect(fake.log).toEqual(['create', 'list', 'counts']);
    fake.log.length = 0;
    expect(await createIssuanceFromUi({ programId: 'p1', contactId: 'c', issueAfterCreate: true })).toEqual({ issuanceId: 'iss-new', deepLinkUrl: 'https://vault.example/?m=issue' });
    expect(fake.log).toEqual(['create', 'issue', 'list', 'counts']);
    expect(get(programRowCounts)).toEqual({ issuerRegistry: 1, verifierSlices: 0 });
  });

  it('empties the issued list on a failed load, with the message or the fallback', async () => {
    useProgramsCalls(fakePrograms({ listIssued: async () => Promise.reject({}) }));
    await loadIssuerIssuances();
    expect(get(issuedState)).toEqual({ list: [], loading: false, error: 'Could not load programs.' });
  });

  it('keeps the link of a slice no relay carried', async () => {
    useProgramsCalls(fakePrograms());
    await addDelegation({ programId: 'p1', verifierKeyDid: 'did:key:v', scopes: ['redeem'], contactId: 'c' });
    expect(get(handOverLinks)).toEqual([{ deepLinkUrl: 'https://vault.example/?m=slice', recipientDid: 'did:key:v', recipientHint: 'Vera' }]);
  });

  it.each([
    ['switches off, no rows', {}, { issuerRegistry: 0, verifierSlices: 0 }, { manage: false, verify: false, allowed: false }],
    ['switches off, a registry row', {}, { issuerRegistry: 1, verifierSlices: 0 }, { manage: true, verify: false, allowed: true }],
    ['switches off, a slice row', {}, { issuerRegistry: 0, verifierSlices: 2 }, { manage: false, verify: true, allowed: true }],
    ['issuance on, no rows', { programIssuance: true }, { issuerRegistry: 0, verifierSlices: 0 }, { manage: true, verify: false, allowed: true }],
    ['verification on, no rows', { programVerification: true }, { issuerRegistry: 0, verifierSlices: 0 }, { manage: false, verify: true, allowed: true }],
  ])('availability with %s', (_name, enabled, counts, expected) => {
    featureToggles.set({ previewBuild: true, enabled });
    expect(get(programsNavState).known).toBe(false);
    programRowCounts.set(counts);
    expect(get(programsNavState)).toEqual({ known: true, ...expected });
  });

  it.each([
    ['verify', true, true, 'verify'],
    ['verify', true, false, 'issued'],
    ['plans', true, true, 'plans'],
    ['plans', false, true, 'verify'],
    [null, false, true, 'verify'],
    ['other', true, false, 'issued'],
    [null, false, false, 'none'],
  ] as const)('the workspace view %s (manage %s, verify %s) shows %s', (view, manage, verify, body) => {
    expect(workspaceBody(workspaceViewOf(view), manage, verify)).toBe(body);
  });
});

// ---- the catalogue -------------------------------------------------------------------------------

const CATALOGUES = import.meta.glob<Record<string, unknown>>('../../../../src/core/i18n/catalogues/*.json', {
  eager: true,
  import: 'default',
});
const readCatalogue = (code: string) => CATALOGUES[`../../../../src/core/i18n/catalogues/${code}.json`];
const textAt = (catalogue: unknown, key: string) =>
  key.split('.').reduce<unknown>((node, part) => (node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined), catalogue);
// The program screens' sources: this folder's components and the workspace, pass and plan pages.
const SOURCES = import.meta.glob<string>(['./*.svelte', '../../routes/**/+page.svelte'], { eager: true, query: '?raw', import: 'default' });
const SCREENS = Object.entries(SOURCES).filter(([file]) => file.startsWith('./') || /\/\(vault\)\/(issuances|programs)\//.test(file));

describe('program screen texts', () => {
  const en = readCatalogue('en');

  it.each([
    ['issuance.verify.passTitle', 'Membership verified'],
    ['issuance.verify.failTitle', 'Verification failed'],
    ['issuance.verify.reasons.qr_expired', 'QR expired — ask the holder to refresh'],
    ['issuance.verify.reasons.sig_invalid', 'Invalid signature — QR may be tampered'],
    ['issuance.verify.reasons.issuance_not_found', 'Membership record not found on this device'],
    ['issuance.verify.reasons.issuance_not_active', 'Membership is not active'],
    ['issuance.verify.reasons.holder_did_mismatch', 'Holder identity does not match this record'],
    ['issuance.verify.reasons.parse_error', 'Could not read this QR code'],
    ['issuance.redeem.pendingAck', 'Pending ack'],
    ['issuance.redeem.redeemed', 'Redeemed'],
    ['issuance.redeem.pendingNoDismiss', 'Redeem is pending. This dialog will stay open.'],
    ['issuance.delegation.scopes.verify_ttl', 'Verify TTL'],
    ['issuance.delegation.status.expired', 'Expired'],
    ['issuance.form.tiers.redemption_slice', 'Redemption slice'],
    ['issuance.form.tiers.verify_slice', 'Verify slice'],
    ['issuance.plans.archivedBadge', 'Archived'],
    ['issuance.issueSheet.success', 'Issuance package ready. Share the link with your contact.'],
  ])('English %s reads %j', (key, text) => {
    expect(textAt(en, key)).toBe(text);
  });

  // Every key the program screens name, literally or through a value set, in every catalogue.
  it('has every key the program screens use in every language', () => {
    expect(SCREENS.length).toBe(13);
    const keys = new Set<string>();
    for (const [, source] of SCREENS) {
      for (const m of source.matchAll(/\bt\('([a-zA-Z]+\.[a-zA-Z_.]+)'/g)) keys.add(m[1]);
    }
    const sets: [string, readonly string[]][] = [
      ['issuance.form.kinds', ['membership', 'points', 'redemption', 'pass', 'custom']],
      ['issuance.form.tiers', ['holder', 'verifier_display', 'issuer_only', 'redemption_slice', 'verify_slice']],
      ['issuance.list.status', ['active', 'suspended', 'expired', 'redeemed', 'superseded']],
      ['issuance.delegation.scopes', ['sync_slices', 'redeem', 'verify_ttl']],
      ['issuance.delegation.status', ['active', 'expired', 'revoked']],
    ];
    for (const [prefix, values] of sets) for (const v of values) keys.add(`${prefix}.${v}`);
    expect(keys.size).toBeGreaterThan(60);
    for (const code of ['en', 'de', 'es', 'fr', 'ja', 'ko', 'zh-CN', 'zh-TW']) {
      const catalogue = readCatalogue(code);
      const missing = [...keys].filter((k) => typeof textAt(catalogue, k) !== 'string');
      expect(missing, code).toEqual([]);
    }
  });
});

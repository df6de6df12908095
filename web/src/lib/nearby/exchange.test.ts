import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('$lib/bridge', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: vi.fn() }));

const {
  applyExchangeEvent,
  closedExchange,
  displayPhase,
  exchangeFailureOutcome,
  failureClass,
  isRecoverable,
  levelPercent,
  nextMeetNearbyPhase,
  openFromSnapshot,
  pxpExchangeStore,
  shortSid,
  smoothLevel,
  stepIndex,
} = await import('./exchange');
type Phase = import('./exchange').MeetNearbyPhase;
type Event = import('./exchange').MeetNearbyEvent;

describe('the meet-nearby phase machine', () => {
  const cases: [Phase, Event, Phase][] = [
    ['idle', { type: 'USER_START_MEET_NEARBY' }, 'connecting'],
    ['failed', { type: 'USER_START_MEET_NEARBY' }, 'connecting'],
    ['done', { type: 'USER_START_MEET_NEARBY' }, 'done'],
    ['connecting', { type: 'PXP_READY', contactIncomplete: true }, 'trust'],
    ['connecting', { type: 'PXP_READY', contactIncomplete: false }, 'delivering'],
    ['idle', { type: 'PXP_READY', contactIncomplete: false }, 'idle'],
    ['trust', { type: 'PEER_CONNECTION_COMPLETE' }, 'delivering'],
    ['connecting', { type: 'PEER_CONNECTION_COMPLETE' }, 'connecting'],
    ['delivering', { type: 'INBOX_INGESTED' }, 'handoff'],
    ['trust', { type: 'INBOX_INGESTED' }, 'trust'],
    ['delivering', { type: 'DELIVERY_COMPLETE' }, 'done'],
    ['handoff', { type: 'DELIVERY_COMPLETE' }, 'handoff'],
    ['done', { type: 'TRANSPORT_EXHAUSTED' }, 'failed'],
    ['trust', { type: 'RECIPROCAL_DECLINED' }, 'failed'],
    ['handoff', { type: 'DISMISS' }, 'idle'],
  ];
  it.each(cases)('%s + %o -> %s', (from, event, to) => {
    expect(nextMeetNearbyPhase(from, event)).toBe(to);
  });
});

describe('the display phase and its step', () => {
  const base = { ...closedExchange(), open: true };
  const cases: [string, Partial<ReturnType<typeof closedExchange>>, Phase, number][] = [
    ['closed', { open: false, phase: 'trust' }, 'idle', -1],
    ['the machine speaks first', { phase: 'handoff', error: 'x' }, 'handoff', 3],
    ['an error', { error: 'Boom' }, 'failed', -1],
    ['a reciprocal exchange', { reciprocalPhase: 'awaiting_accept' }, 'trust', 1],
    ['bulk progress', { bulkProgress: { received: 1, total: 4 } }, 'delivering', 2],
    ['busy sending attachments', { busy: true, status: { key: 'pxp.status.bulkSending' } }, 'delivering', 2],
    ['busy sending the invite back', { busy: true, status: { key: 'pxp.reciprocal.sending' } }, 'delivering', 2],
    ['busy otherwise', { busy: true, status: { key: 'pxp.status.connecting' } }, 'connecting', 0],
    ['delivered', { status: { key: 'pxp.status.sent' } }, 'done', 5],
    ['delivered to the inbox', { status: { key: 'pxp.status.complete' } }, 'done', 5],
    ['linked, not a delivery word', { status: { key: 'pxp.reciprocal.complete' } }, 'idle', -1],
  ];
  it.each(cases)('%s', (_name, fields, phase, step) => {
    const shown = displayPhase({ ...base, ...fields });
    expect(shown).toBe(phase);
    expect(stepIndex(shown)).toBe(step);
  });
});

describe('failure classes and the escalation', () => {
  const cases: [{ code?: string; message?: string }, string, boolean][] = [
    [{ code: 'timeout', message: 'PXP ACK timed out.' }, 'timeout', true],
    [{ code: 'mic_denied', message: 'whatever' }, 'mic_denied', false],
    [{ code: 'no_transport', message: 'No compatible PXP transport.' }, 'no_transport', true],
    [{ code: 'decode_failed' }, 'decode_failed', true],
    [{ code: 'link_auth_failed', message: 'Frame CRC mismatch' }, 'decode_failed', true],
    [{ message: 'Audio profile is not declared in capabilities.' }, 'profile_mismatch', false],
    [{ message: 'Microphone unplugged' }, 'mic_denied', false],
    [{ message: 'No compatible device' }, 'no_transport', true],
    [{ code: 'retry_exhausted', message: 'Audio fragment retry attempts exhausted.' }, 'transport_failed', true],
    [{ message: 'Request timed out' }, 'timeout', true],
  ];
  it.each(cases)('%o is %s', (error, kind, recoverable) => {
    expect(failureClass(error)).toBe(kind);
    expect(isRecoverable(failureClass(error))).toBe(recoverable);
  });

  it('offers audible sound only from the high-frequency profile', () => {
    const timeout = { code: 'timeout', message: 'PXP ACK timed out.' };
    expect(exchangeFailureOutcome(timeout, 1)).toEqual({ message: 'PXP ACK timed out.', messageKey: null, escalate: true });
    expect(exchangeFailureOutcome(timeout, 2).escalate).toBe(false);
    expect(exchangeFailureOutcome({ code: 'mic_denied', message: 'x' }, 1)).toEqual({ message: null, messageKey: 'pxp.error.micDenied', escalate: false });
    expect(exchangeFailureOutcome({}, 2).messageKey).toBe('pxp.status.failed');
  });
});

describe('the input level', () => {
  const cases: [number, number][] = [
    [0, 0],
    [1e-7, 0],
    [0.001, 0],
    [10 ** -1.5, 50],
    [1, 100],
    [4, 100],
  ];
  it.each(cases)('level %f shows %f %%', (level, percent) => {
    expect(levelPercent(level)).toBeCloseTo(percent, 6);
  });
  it('smooths three quarters of the old level with a quarter of the block', () => {
    expect(smoothLevel(0.4, 0.8)).toBeCloseTo(0.5, 9);
  });
});

describe('engine events in the store', () => {
  const hooks = { navigate: vi.fn(), wakeLock: vi.fn() };
  beforeEach(() => {
    openFromSnapshot({ open: true, role: 'initiator', intent: 'contact_invite', profile: null, deepLinkUrl: 'OBX-PXP2:x', sid: 'AAAAAAAAAAAAAAAA', appHint: 4, audioProfile: 1, guidedShare: false, busy: false, selfTestPassed: true });
  });

  it('a failure on the audible profile exhausts the transport', () => {
    pxpExchangeStore.update((s) => ({ ...s, audioProfile: 2, phase: 'connecting' }));
    applyExchangeEvent({ type: 'failed', code: 'timeout', message: 'PXP ACK timed out.' }, hooks);
    const s = get(pxpExchangeStore);
    expect(s.phase).toBe('failed');
    expect(s.escalationPrompt).toBe(false);
    expect(s.error).toBe('PXP ACK timed out.');
  });

  it('a failure on the high-frequency profile asks for the escalation', () => {
    pxpExchangeStore.update((s) => ({ ...s, phase: 'connecting', busy: true }));
    applyExchangeEvent({ type: 'failed', code: 'decode_failed', message: 'Audio decode failed.' }, hooks);
    const s = get(pxpExchangeStore);
    expect(s.phase).toBe('connecting');
    expect(s.escalationPrompt).toBe(true);
    expect(s.busy).toBe(false);
  });

  it('an audible offer from a failed self-test opens with the consent prompt', () => {
    openFromSnapshot({ open: true, role: 'initiator', intent: 'contact_invite', profile: null, deepLinkUrl: 'x', sid: null, appHint: 4, audioProfile: 2, guidedShare: false, busy: false, selfTestPassed: false });
    expect(get(pxpExchangeStore).escalationPrompt).toBe(true);
  });

  it('shortens a canonical SID only', () => {
    expect(shortSid('abcdefghijklmnop')).toBe('…mnop');
    expect(shortSid('short')).toBe('…');
    expect(shortSid(null)).toBe('…');
  });
});

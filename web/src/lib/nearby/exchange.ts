// The meet-nearby sheet's state: the engine runs the exchange ("nearby.*" commands) and tells the
// sheet what happens ("nearby-exchange" events); this store keeps what the sheet shows, with the
// phase machine, the display phase, the failure classes and the escalation decision. No sound, key or
// session lives here.

import { writable, get } from 'svelte/store';
import { invoke, listen, type Unlisten } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import type { ContactInvite } from '$lib/qr/classify';

export const NEARBY_EXCHANGE_EVENT = 'nearby-exchange';

export type MeetNearbyPhase = 'idle' | 'connecting' | 'trust' | 'delivering' | 'handoff' | 'done' | 'failed';
export type MeetNearbyEvent =
  | { type: 'USER_START_MEET_NEARBY' }
  | { type: 'PXP_READY'; contactIncomplete: boolean }
  | { type: 'PEER_CONNECTION_COMPLETE' }
  | { type: 'INBOX_INGESTED' }
  | { type: 'DELIVERY_COMPLETE' }
  | { type: 'TRANSPORT_EXHAUSTED' }
  | { type: 'RECIPROCAL_DECLINED' }
  | { type: 'DISMISS' };

export function nextMeetNearbyPhase(phase: MeetNearbyPhase, event: MeetNearbyEvent): MeetNearbyPhase {
  switch (event.type) {
    case 'USER_START_MEET_NEARBY':
      return phase === 'idle' || phase === 'failed' ? 'connecting' : phase;
    case 'PXP_READY':
      return phase === 'connecting' ? (event.contactIncomplete ? 'trust' : 'delivering') : phase;
    case 'PEER_CONNECTION_COMPLETE':
      return phase === 'trust' ? 'delivering' : phase;
    case 'INBOX_INGESTED':
      return phase === 'delivering' ? 'handoff' : phase;
    case 'DELIVERY_COMPLETE':
      return phase === 'delivering' ? 'done' : phase;
    case 'TRANSPORT_EXHAUSTED':
    case 'RECIPROCAL_DECLINED':
      return 'failed';
    case 'DISMISS':
      return 'idle';
  }
}

export type ReciprocalPhase = 'none' | 'awaiting_accept' | 'awaiting_reciprocal_choice' | 'awaiting_outbound' | 'complete';

export interface ExchangeStatus {
  key: string;
  params?: Record<string, string | number>;
}

export interface PxpExchangeState {
  open: boolean;
  phase: MeetNearbyPhase;
  role: 'initiator' | 'responder' | null;
  intent: 'generic' | 'contact_invite' | 'nearby_share';
  profile: 'nearby_inline' | 'nearby_bulk_webrtc' | null;
  deepLinkUrl: string | null;
  sid: string | null;
  appHint: number | null;
  audioProfile: 1 | 2;
  guidedShare: boolean;
  selfTestPassed: boolean;
  // The received invite waiting for a display name (the accept sheet).
  contactInvite: ContactInvite | null;
  error: string | null;
  errorKey: string | null;
  busy: boolean;
  status: ExchangeStatus | null;
  bulkProgress: { received: number; total: number } | null;
  reciprocalPhase: ReciprocalPhase;
  reciprocalContactId: string | null;
  escalationPrompt: boolean;
  // Whether the sheet opened with an audible offer and nothing answered the prompt yet.
  audibleConsentPending: boolean;
}

export const closedExchange = (): PxpExchangeState => ({
  open: false,
  phase: 'idle',
  role: null,
  intent: 'generic',
  profile: null,
  deepLinkUrl: null,
  sid: null,
  appHint: null,
  audioProfile: 1,
  guidedShare: false,
  selfTestPassed: false,
  contactInvite: null,
  error: null,
  errorKey: null,
  busy: false,
  status: null,
  bulkProgress: null,
  reciprocalPhase: 'none',
  reciprocalContactId: null,
  escalationPrompt: false,
  audibleConsentPending: false,
});

// Status keys whose English text mentions sending or receiving ("bulk", "Sending", "Receiving") and
// those that say the delivery happened ("Delivered", "complete", "sent"): the display phase reads the
// key, so that it holds in every language.
const DELIVERING_STATUS = new Set(['pxp.status.bulkSending', 'pxp.status.bulkReceiving', 'pxp.reciprocal.sending']);
const DONE_STATUS = new Set(['pxp.status.sent', 'pxp.status.complete']);

export function displayPhase(state: Pick<PxpExchangeState, 'open' | 'phase' | 'error' | 'reciprocalPhase' | 'bulkProgress' | 'busy' | 'status'>): MeetNearbyPhase {
  if (!state.open) return 'idle';
  if (state.phase !== 'idle') return state.phase;
  if (state.error) return 'failed';
  if (state.reciprocalPhase !== 'none') return 'trust';
  if (state.bulkProgress) return 'delivering';
  const status = state.status?.key ?? '';
  if (state.busy) return DELIVERING_STATUS.has(status) ? 'delivering' : 'connecting';
  if (DONE_STATUS.has(status)) return 'done';
  return 'idle';
}

const STEP_INDEX: Record<MeetNearbyPhase, number> = { connecting: 0, trust: 1, delivering: 2, handoff: 3, done: 5, idle: -1, failed: -1 };
export const stepIndex = (phase: MeetNearbyPhase) => STEP_INDEX[phase];

export type EscalationTarget = 'audio_audible' | 'exit_to_alternatives';
export const escalationTarget = (audioProfile: 1 | 2): EscalationTarget => (audioProfile === 1 ? 'audio_audible' : 'exit_to_alternatives');

export type FailureClass = 'decode_failed' | 'profile_mismatch' | 'mic_denied' | 'no_transport' | 'timeout' | 'transport_failed';
const CODE_CLASSES = new Set(['decode_failed', 'mic_denied', 'no_transport', 'timeout']);
const RECOVERABLE = new Set<FailureClass>(['decode_failed', 'transport_failed', 'no_transport', 'timeout']);

export interface ExchangeFailure {
  code?: string | null;
  message?: string | null;
}

export function failureClass(error: ExchangeFailure): FailureClass {
  if (error.code && CODE_CLASSES.has(error.code)) return error.code as FailureClass;
  const text = (error.message ?? '').toLowerCase();
  if (text.includes('decode') || text.includes('crc')) return 'decode_failed';
  if (text.includes('profile mismatch') || text.includes('audio profile')) return 'profile_mismatch';
  if (text.includes('microphone') || text.includes('mic ')) return 'mic_denied';
  if (text.includes('no compatible') || text.includes('no_transport')) return 'no_transport';
  if (text.includes('timeout') || text.includes('timed out')) return 'timeout';
  return 'transport_failed';
}
export const isRecoverable = (kind: FailureClass) => RECOVERABLE.has(kind);

// The failure handler: the text shown, and whether the audible escalation is offered (else the phase
// machine hears TRANSPORT_EXHAUSTED).
export function exchangeFailureOutcome(error: ExchangeFailure, audioProfile: 1 | 2): { message: string | null; messageKey: string | null; escalate: boolean } {
  const micDenied = error.code === 'mic_denied';
  const message = micDenied ? null : error.message || null;
  const messageKey = micDenied ? 'pxp.error.micDenied' : message ? null : 'pxp.status.failed';
  const escalate = isRecoverable(failureClass(error)) && escalationTarget(audioProfile) === 'audio_audible';
  return { message, messageKey, escalate };
}

// ---- input level ------------------------------------------------------------------------------

export const smoothLevel = (level: number, rms: number) => 0.75 * level + 0.25 * rms;
export function levelPercent(level: number): number {
  const db = 20 * Math.log10(Math.max(level, 1e-6));
  return Math.min(100, Math.max(0, ((db + 60) / 60) * 100));
}

// ---- the store -----------------------------------------------------------------------------------

export const pxpExchangeStore = writable<PxpExchangeState>(closedExchange());

const update = (fn: (s: PxpExchangeState) => PxpExchangeState) => pxpExchangeStore.update(fn);

export function dispatchMeetNearbyEvent(event: MeetNearbyEvent): void {
  update((s) => ({ ...s, phase: nextMeetNearbyPhase(s.phase, event) }));
}

export interface EngineSnapshot {
  open: boolean;
  role: 'initiator' | 'responder' | '';
  intent: PxpExchangeState['intent'];
  profile: PxpExchangeState['profile'];
  deepLinkUrl: string | null;
  sid: string | null;
  appHint: number | null;
  audioProfile: number;
  guidedShare: boolean;
  busy: boolean;
  selfTestPassed: boolean;
}

// Opening (as initiator or responder) resets every other field, with phase idle.
export function openFromSnapshot(snapshot: EngineSnapshot): void {
  const audioProfile = snapshot.audioProfile === 2 ? 2 : 1;
  pxpExchangeStore.set({
    ...closedExchange(),
    open: snapshot.open,
    role: snapshot.role || null,
    intent: snapshot.intent,
    profile: snapshot.profile,
    deepLinkUrl: snapshot.deepLinkUrl,
    sid: snapshot.sid,
    appHint: snapshot.appHint,
    audioProfile,
    guidedShare: snapshot.guidedShare,
    selfTestPassed: snapshot.selfTestPassed,
    audibleConsentPending: snapshot.role === 'initiator' && audioProfile === 2 && !snapshot.selfTestPassed,
    escalationPrompt: snapshot.role === 'initiator' && audioProfile === 2 && !snapshot.selfTestPassed,
  });
}

// A fresh offer in place of the old one (the escalation): error, status and progress cleared.
export function replacePxpOffer(snapshot: EngineSnapshot): void {
  update((s) => ({
    ...s,
    deepLinkUrl: snapshot.deepLinkUrl,
    sid: snapshot.sid,
    appHint: snapshot.appHint,
    audioProfile: snapshot.audioProfile === 2 ? 2 : 1,
    error: null,
    errorKey: null,
    status: { key: 'pxp.escalation.freshQrReady' },
    bulkProgress: null,
    escalationPrompt: false,
    audibleConsentPending: false,
  }));
}

export type NavigateRequest = { route: string; inboxMessageId?: string; microAppHint?: unknown };
export type WakeLockRequest = (hold: boolean) => void;

export interface ExchangeEventHooks {
  navigate: (request: NavigateRequest) => void;
  wakeLock: WakeLockRequest;
}

// Applies one engine event to the store.
export function applyExchangeEvent(event: Record<string, unknown>, hooks: ExchangeEventHooks): void {
  switch (event.type) {
    case 'meetNearby': {
      const name = String(event.event) as MeetNearbyEvent['type'];
      dispatchMeetNearbyEvent(name === 'PXP_READY' ? { type: name, contactIncomplete: event.contactIncomplete === true } : ({ type: name } as MeetNearbyEvent));
      return;
    }
    case 'busy':
      update((s) => ({
        ...s,
        busy: event.busy === true,
        status: typeof event.status === 'string' ? { key: event.status, params: (event.statusParams as Record<string, string | number>) ?? {} } : s.status,
        error: event.busy === true ? null : s.error,
        errorKey: event.busy === true ? null : s.errorKey,
      }));
      return;
    case 'status':
      update((s) => ({ ...s, status: { key: String(event.status), params: (event.statusParams as Record<string, string | number>) ?? {} } }));
      return;
    case 'bulkProgress':
      update((s) => ({ ...s, bulkProgress: { received: Number(event.received), total: Number(event.total) } }));
      return;
    case 'reciprocal':
      update((s) => ({
        ...s,
        reciprocalPhase: event.phase as ReciprocalPhase,
        reciprocalContactId: typeof event.contactId === 'string' ? event.contactId : s.reciprocalContactId,
      }));
      return;
    case 'inviteReceived':
      update((s) => ({ ...s, contactInvite: event.invite as ContactInvite }));
      return;
    case 'failed': {
      const s = get(pxpExchangeStore);
      const outcome = exchangeFailureOutcome({ code: event.code as string, message: event.message as string }, s.audioProfile);
      update((state) => ({ ...state, busy: false, error: outcome.message, errorKey: outcome.messageKey, escalationPrompt: outcome.escalate }));
      if (!outcome.escalate) dispatchMeetNearbyEvent({ type: 'TRANSPORT_EXHAUSTED' });
      return;
    }
    case 'navigate':
      hooks.navigate(event as unknown as NavigateRequest);
      return;
    case 'wakeLock':
      hooks.wakeLock(event.hold === true);
      return;
    case 'dismissed':
      dispatchMeetNearbyEvent({ type: 'DISMISS' });
      pxpExchangeStore.set(closedExchange());
      return;
  }
}

export function listenExchangeEvents(hooks: ExchangeEventHooks): Promise<Unlisten> {
  return listen<Record<string, unknown>>(NEARBY_EXCHANGE_EVENT, (event) => applyExchangeEvent(event, hooks));
}

// ---- engine calls ---------------------------------------------------------------------------------

export const nearbyApi = {
  startContactInviteOffer: (contactId: string) => invoke<EngineSnapshot>(COMMANDS.nearbyStartContactInviteOffer, { contactId }),
  openResponderSheet: (text: string) => invoke<EngineSnapshot>(COMMANDS.nearbyOpenResponderSheet, { text }),
  beginAudioSend: () => invoke<EngineSnapshot>(COMMANDS.nearbyBeginAudioSend),
  connect: () => invoke<EngineSnapshot>(COMMANDS.nearbyConnect),
  acceptReceivedInvite: (displayName: string) =>
    invoke<{ contactId: string; reciprocalPrompt: boolean }>(COMMANDS.nearbyAcceptReceivedInvite, { displayName }),
  sendInviteBack: () => invoke<EngineSnapshot>(COMMANDS.nearbySendInviteBack),
  declineReciprocal: () => invoke<EngineSnapshot>(COMMANDS.nearbyDeclineReciprocal),
  escalateToAudible: () => invoke<EngineSnapshot>(COMMANDS.nearbyEscalateToAudible),
  dismiss: () => invoke<EngineSnapshot>(COMMANDS.nearbyDismiss),
  getExchange: () => invoke<EngineSnapshot>(COMMANDS.nearbyGetExchange),
  takeStashedContactInvite: () => invoke<ContactInvite | null>(COMMANDS.nearbyTakeStashedContactInvite),
};

// Closes the sheet: the engine wipes every live session and the offer.
export async function dismissPxpSheet(): Promise<void> {
  dispatchMeetNearbyEvent({ type: 'DISMISS' });
  pxpExchangeStore.set(closedExchange());
  try {
    await nearbyApi.dismiss();
  } catch {
    // The engine closes the exchange at the lock anyway.
  }
}

// The share sheet's nearby choice opens the exchange through the engine's share entry points and
// then hands the answer here.
export function openPxpSheet(snapshot: EngineSnapshot): void {
  openFromSnapshot(snapshot);
}

// "…" and the last 4 characters of a canonical 16-character SID, else "…".
export function shortSid(sid: string | null): string {
  return sid && /^[A-Za-z0-9_-]{16}$/.test(sid) ? `…${sid.slice(-4)}` : '…';
}

// The issuer's and verifier's page state of programs: the issued passes, the plans, the verifier
// delegations of one plan and the verifier's slices, each a small store the workspace, pass and plan
// pages share. Every operation is one engine command ("programs.*"); the vault, its key and signing
// keys stay in the engine, which answers "vault_locked" while no vault is unlocked.

import { derived, writable, type Readable, type Writable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { featureToggles } from '$lib/features';
import { programRowCounts } from '$lib/shell/plugs';
import { programIssuanceNavAllowed, programVerificationNavAllowed, type ProgramRowCounts } from '$lib/shell/nav';
import { COMMANDS } from '$lib/vault/engine';

export const PROGRAM_KINDS = ['membership', 'points', 'redemption', 'pass', 'custom'] as const;
export const ISSUANCE_TIERS = ['holder', 'verifier_display', 'issuer_only', 'redemption_slice', 'verify_slice'] as const;
export const DELEGATION_SCOPES = ['sync_slices', 'redeem', 'verify_ttl'] as const;
export type DelegationScope = (typeof DELEGATION_SCOPES)[number];
export const DEFAULT_PLAN_TEMPLATE_SLUG = 'membership-pass';

export interface Program {
  programId: string;
  displayName: string;
  programKind: string;
  categoryTemplateSlug: string;
  issuerKeyDid: string;
  status: string;
  createdAt: number;
  updatedAt: number;
}

export interface IssuanceField {
  fieldTypeId: string;
  label: string;
  tier: string;
  value: string;
}

export interface IssuerIssuanceSummary {
  issuanceId: string;
  programId: string;
  programKind: string;
  externalRef: string | null;
  status: string;
  lastUpdatedAt: number;
  assetItemId: string;
  contactId: string | null;
  fields: IssuanceField[];
}

export interface VerifierDelegation {
  id: string;
  programId: string;
  verifierKeyDid: string;
  scopes: string[];
  validUntil: number | null;
  revokedAt: number | null;
  createdAt: number;
}

export interface CustodyBinding {
  id: string;
  contactId: string | null;
  assetItemId: string;
  attestationId: string | null;
  custodyRole: string;
  holderDisplayAlias: string | null;
}

// A message to another vault: through the relay when one took it, else only as the link to hand over.
export interface SentProgramMessage {
  deepLinkUrl: string;
  outboxId: string;
  recipientDid: string;
  recipientHint: string | null;
  deliveredViaRelay: boolean;
}

// A message that a handler made here (an acknowledgement, a slice) and no relay took.
export interface OutgoingProgramMessage {
  deepLinkUrl: string;
  recipientDid?: string;
  recipientHint?: string | null;
  messageType?: string;
}

export interface ProgramsCalls {
  createProgram(input: { displayName: string; programKind: string; categoryTemplateSlug: string }): Promise<Program>;
  archiveProgram(programId: string): Promise<Program>;
  getProgram(programId: string): Promise<Program | null>;
  listPrograms(): Promise<Program[]>;
  createIssuance(input: { programId: string; contactId: string; manualOverrides?: Record<string, string> }): Promise<IssuerIssuanceSummary>;
  supersedeIssuance(input: { fromIssuanceId: string; toProgramId: string; contactId: string }): Promise<IssuerIssuanceSummary>;
  setIssuanceStatus(issuanceId: string, status: string): Promise<unknown>;
  listIssued(): Promise<IssuerIssuanceSummary[]>;
  detail(issuanceId: string): Promise<IssuerIssuanceSummary | null>;
  issueToHolder(issuanceId: string, contactId: string): Promise<{ deepLinkUrl: string; outboxId: string }>;
  addDelegation(input: {
    programId: string;
    representativeIssuanceId?: string;
    verifierKeyDid: string;
    scopes: string[];
    contactId: string;
  }): Promise<{ delegation: VerifierDelegation; slice: SentProgramMessage | null }>;
  revokeDelegation(delegationId: string): Promise<VerifierDelegation>;
  listDelegations(programId: string): Promise<VerifierDelegation[]>;
  pushSlices(issuanceId: string): Promise<{ slices: SentProgramMessage[] }>;
  listVerifierSlices(): Promise<CustodyBinding[]>;
  takeOutgoing(): Promise<OutgoingProgramMessage[]>;
  rowCounts(): Promise<ProgramRowCounts>;
}

const origin = () => (typeof location === 'undefined' ? undefined : location.origin);

const engineCalls: ProgramsCalls = {
  createProgram: (input) => invoke<Program>(COMMANDS.createProgram, { ...input }),
  archiveProgram: (programId) => invoke<Program>(COMMANDS.archiveProgram, { programId }),
  getProgram: (programId) => invoke<Program | null>(COMMANDS.getProgram, { programId }),
  listPrograms: () => invoke<Program[]>(COMMANDS.listProgramsForIssuer),
  createIssuance: (input) => invoke<IssuerIssuanceSummary>(COMMANDS.createIssuance, { ...input }),
  supersedeIssuance: (input) => invoke<IssuerIssuanceSummary>(COMMANDS.supersedeIssuance, { ...input }),
  setIssuanceStatus: (issuanceId, status) => invoke<unknown>(COMMANDS.setIssuanceStatus, { issuanceId, status }),
  listIssued: () => invoke<IssuerIssuanceSummary[]>(COMMANDS.listIssuerIssuances),
  detail: (issuanceId) => invoke<IssuerIssuanceSummary | null>(COMMANDS.getIssuerIssuanceDetail, { issuanceId }),
  issueToHolder: (issuanceId, contactId) =>
    invoke<{ deepLinkUrl: string; outboxId: string }>(COMMANDS.issueToHolder, { issuanceId, contactId, origin: origin() }),
  addDelegation: (input) =>
    invoke<{ delegation: VerifierDelegation; slice: SentProgramMessage | null }>(COMMANDS.addVerifierDelegation, {
      ...input,
      origin: origin(),
    }),
  revokeDelegation: (delegationId) => invoke<VerifierDelegation>(COMMANDS.revokeVerifierDelegation, { delegationId }),
  listDelegations: (programId) => invoke<VerifierDelegation[]>(COMMANDS.listVerifierDelegations, { programId }),
  pushSlices: (issuanceId) =>
    invoke<{ slices: SentProgramMessage[] }>(COMMANDS.pushIssuanceSlices, { issuanceId, origin: origin() }),
  listVerifierSlices: () => invoke<CustodyBinding[]>(COMMANDS.listVerifierSliceBindings),
  takeOutgoing: () => invoke<OutgoingProgramMessage[]>(COMMANDS.takeOutgoingProgramMessages),
  rowCounts: () => invoke<ProgramRowCounts>(COMMANDS.getProgramRowCounts),
};

let calls: ProgramsCalls = engineCalls;

export function useProgramsCalls(replacement: ProgramsCalls | null): void {
  calls = replacement ?? engineCalls;
}

// The text a failure shows: its message, else the screen's fallback.
export function failureMessage(thrown: unknown, fallback: string): string {
  if (thrown && typeof thrown === 'object' && 'message' in thrown) {
    const message = (thrown as { message: unknown }).message;
    if (typeof message === 'string' && message.trim()) return message;
  }
  if (typeof thrown === 'string' && thrown.trim()) return thrown;
  return fallback;
}

interface ListState<T> {
  list: T[];
  loading: boolean;
  error: string | null;
}

const emptyList = <T>(): ListState<T> => ({ list: [], loading: false, error: null });

export const issuedState: Writable<ListState<IssuerIssuanceSummary>> = writable(emptyList());
export const plansState: Writable<ListState<Program>> = writable(emptyList());
export const verifierSlicesState: Writable<ListState<CustodyBinding>> = writable(emptyList());

export interface DelegationsState extends ListState<VerifierDelegation> {
  programId: string | null;
  saving: boolean;
  pushing: boolean;
}
export const delegationsState: Writable<DelegationsState> = writable({
  ...emptyList<VerifierDelegation>(),
  programId: null,
  saving: false,
  pushing: false,
});

// Links of messages no relay carried, kept on the page until the user has handed them over.
export const handOverLinks: Writable<OutgoingProgramMessage[]> = writable([]);

export function resetProgramsPageState(): void {
  issuedState.set(emptyList());
  plansState.set(emptyList());
  verifierSlicesState.set(emptyList());
  delegationsState.set({ ...emptyList<VerifierDelegation>(), programId: null, saving: false, pushing: false });
  handOverLinks.set([]);
}

// The role rows decide the program entries of the chrome: read again after the issued list loads.
export async function refreshProgramsNavSignals(): Promise<void> {
  try {
    programRowCounts.set(await calls.rowCounts());
  } catch {
    // The chrome keeps what it had; the next pass or slice event reads again.
  }
}

export async function loadIssuerIssuances(): Promise<void> {
  issuedState.update((s) => ({ ...s, loading: true, error: null }));
  try {
    const list = await calls.listIssued();
    issuedState.set({ list, loading: false, error: null });
    await refreshProgramsNavSignals();
  } catch (thrown) {
    issuedState.set({ list: [], loading: false, error: failureMessage(thrown, 'Could not load programs.') });
  }
}

export async function loadProgramPlans(): Promise<void> {
  plansState.update((s) => ({ ...s, loading: true, error: null }));
  try {
    plansState.set({ list: await calls.listPrograms(), loading: false, error: null });
  } catch (thrown) {
    plansState.set({ list: [], loading: false, error: failureMessage(thrown, 'Could not load program plans.') });
  }
}

export async function loadVerifierSlices(): Promise<void> {
  verifierSlicesState.update((s) => ({ ...s, loading: true, error: null }));
  try {
    verifierSlicesState.set({ list: await calls.listVerifierSlices(), loading: false, error: null });
  } catch (thrown) {
    verifierSlicesState.set({ list: [], loading: false, error: failureMessage(thrown, 'Could not load programs.') });
  }
}

export const activePlans = (plans: readonly Program[]) => plans.filter((p) => p.status === 'active');

// ---- passes ------------------------------------------------------------------------------------

export async function createIssuanceFromUi(input: {
  programId: string;
  contactId: string;
  manualOverrides?: Record<string, string>;
  issueAfterCreate: boolean;
}): Promise<{ issuanceId: string; deepLinkUrl?: string }> {
  const created = await calls.createIssuance({
    programId: input.programId,
    contactId: input.contactId,
    manualOverrides: input.manualOverrides,
  });
  let deepLinkUrl: string | undefined;
  if (input.issueAfterCreate) deepLinkUrl = (await calls.issueToHolder(created.issuanceId, input.contactId)).deepLinkUrl;
  await loadIssuerIssuances();
  return deepLinkUrl === undefined ? { issuanceId: created.issuanceId } : { issuanceId: created.issuanceId, deepLinkUrl };
}

export async function issueIssuanceFromUi(issuanceId: string, contactId: string): Promise<{ deepLinkUrl: string; outboxId: string }> {
  const result = await calls.issueToHolder(issuanceId, contactId);
  await loadIssuerIssuances();
  return result;
}

export async function upgradeIssuanceFromUi(input: { fromIssuanceId: string; toProgramId: string; contactId: string }): Promise<string> {
  const created = await calls.supersedeIssuance(input);
  await loadIssuerIssuances();
  return created.issuanceId;
}

export async function suspendIssuance(issuanceId: string): Promise<void> {
  await calls.setIssuanceStatus(issuanceId, 'suspended');
  await loadIssuerIssuances();
}

export async function expireIssuance(issuanceId: string): Promise<void> {
  await calls.setIssuanceStatus(issuanceId, 'expired');
  await loadIssuerIssuances();
}

export const getIssuerIssuanceDetail = (issuanceId: string) => calls.detail(issuanceId);

// The workspace's title of a pass: its external reference, else its kind's label.
export function issuedTitle(summary: Pick<IssuerIssuanceSummary, 'externalRef' | 'programKind'>, kindLabel: (kind: string) => string): string {
  const ref = summary.externalRef?.trim();
  return ref ? ref : kindLabel(summary.programKind);
}

// ---- plans -------------------------------------------------------------------------------------

export async function createProgramFromUi(input: { displayName: string; programKind: string; categoryTemplateSlug: string }): Promise<Program> {
  const program = await calls.createProgram(input);
  await loadProgramPlans();
  return program;
}

export async function archiveProgramFromUi(programId: string): Promise<void> {
  await calls.archiveProgram(programId);
  await loadProgramPlans();
}

export const getProgram = (programId: string) => calls.getProgram(programId);

// ---- verifier delegations ----------------------------------------------------------------------

export async function loadDelegations(programId: string): Promise<void> {
  delegationsState.update((s) => ({ ...s, programId, loading: true, error: null }));
  try {
    const list = await calls.listDelegations(programId);
    delegationsState.update((s) => (s.programId === programId ? { ...s, list, loading: false } : s));
  } catch (thrown) {
    const error = failureMessage(thrown, 'Could not load verifier delegations.');
    delegationsState.update((s) => (s.programId === programId ? { ...s, list: [], loading: false, error } : s));
  }
}

function keepHandOver(message: SentProgramMessage | null | undefined): void {
  if (message && !message.deliveredViaRelay && message.deepLinkUrl) handOverLinks.update((l) => [
      ...l,
      { deepLinkUrl: message.deepLinkUrl, recipientDid: message.recipientDid, recipientHint: message.recipientHint },
    ]);
}

export async function addDelegation(input: {
  programId: string;
  representativeIssuanceId?: string;
  verifierKeyDid: string;
  scopes: string[];
  contactId: string;
}): Promise<void> {
  delegationsState.update((s) => ({ ...s, saving: true, error: null }));
  try {
    const added = await calls.addDelegation(input);
    keepHandOver(added.slice);
    await loadDelegations(input.programId);
  } catch (thrown) {
    delegationsState.update((s) => ({ ...s, error: failureMessage(thrown, 'Could not add verifier delegation.') }));
    throw thrown;
  } finally {
    delegationsState.update((s) => ({ ...s, saving: false }));
  }
}

export async function revokeDelegation(programId: string, delegationId: string): Promise<void> {
  delegationsState.update((s) => ({ ...s, saving: true, error: null }));
  try {
    await calls.revokeDelegation(delegationId);
    await loadDelegations(programId);
  } catch (thrown) {
    delegationsState.update((s) => ({ ...s, error: failureMessage(thrown, 'Could not revoke verifier delegation.') }));
    throw thrown;
  } finally {
    delegationsState.update((s) => ({ ...s, saving: false }));
  }
}

export async function pushDelegationSlices(issuanceId: string): Promise<void> {
  delegationsState.update((s) => ({ ...s, pushing: true, error: null }));
  try {
    const pushed = await calls.pushSlices(issuanceId);
    for (const slice of pushed.slices) keepHandOver(slice);
  } catch (thrown) {
    delegationsState.update((s) => ({ ...s, error: failureMessage(thrown, 'Could not push slices to verifiers.') }));
    throw thrown;
  } finally {
    delegationsState.update((s) => ({ ...s, pushing: false }));
  }
}

// The messages the vault's handlers made for others (acknowledgements, slices) and no relay took.
export async function takeOutgoingProgramMessages(): Promise<void> {
  const taken = await calls.takeOutgoing();
  const links = taken.filter((m) => typeof m.deepLinkUrl === 'string' && m.deepLinkUrl);
  if (links.length > 0) handOverLinks.update((l) => [...l, ...links]);
}

export function dismissHandOverLink(deepLinkUrl: string): void {
  handOverLinks.update((l) => l.filter((m) => m.deepLinkUrl !== deepLinkUrl));
}

// ---- the delegation panel's rules --------------------------------------------------------------

export interface CandidateContact {
  id: string;
  displayName: string;
  primaryDid: string | null;
  trustState: string;
}

// Saved contacts that can verify: with a primary Key DID and not blocked.
export function verifierCandidates<T extends CandidateContact>(contacts: readonly T[]): T[] {
  return contacts.filter((c) => !!c.primaryDid?.trim() && c.trustState !== 'blocked');
}

export const candidateLabel = (c: CandidateContact) => `${c.displayName} (${c.primaryDid})`;

export type AddDelegationCheck =
  | { ok: true; verifierKeyDid: string; scopes: DelegationScope[] }
  | { ok: false; errorKey: string };

// The checks of "Add verifier", in order: a chosen contact with a Key DID, at least one scope; the
// scopes in their fixed order.
export function checkAddDelegation(
  contacts: readonly CandidateContact[],
  contactId: string,
  checked: Readonly<Record<DelegationScope, boolean>>,
): AddDelegationCheck {
  const contact = contacts.find((c) => c.id === contactId);
  const did = contact?.primaryDid?.trim();
  if (!did) return { ok: false, errorKey: 'issuance.delegation.errors.selectContactRequired' };
  const scopes = DELEGATION_SCOPES.filter((s) => checked[s]);
  if (scopes.length === 0) return { ok: false, errorKey: 'issuance.delegation.errors.scopeRequired' };
  return { ok: true, verifierKeyDid: did, scopes };
}

export type DelegationStatus = 'revoked' | 'active' | 'expired';

export function isDelegationActive(d: Pick<VerifierDelegation, 'revokedAt' | 'validUntil'>, now: number): boolean {
  if (d.revokedAt !== null && d.revokedAt !== undefined) return false;
  return d.validUntil === null || d.validUntil === undefined || now <= d.validUntil;
}

export function delegationStatus(d: Pick<VerifierDelegation, 'revokedAt' | 'validUntil'>, now: number): DelegationStatus {
  if (d.revokedAt !== null && d.revokedAt !== undefined) return 'revoked';
  return isDelegationActive(d, now) ? 'active' : 'expired';
}

// Revoke stays offered until a delegation is revoked: an expired one can still be revoked.
export const canRevokeDelegation = (status: DelegationStatus, saving: boolean) => !saving && status !== 'revoked';

// Oldest first.
export const delegationsInOrder = (list: readonly VerifierDelegation[]) => [...list].sort((a, b) => a.createdAt - b.createdAt);

// The pass a push sends: the panel's own, else the plan's newest.
export function pushTargetIssuance(
  representativeIssuanceId: string | undefined,
  programId: string,
  issued: readonly IssuerIssuanceSummary[],
): string | null {
  if (representativeIssuanceId) return representativeIssuanceId;
  const mine = issued.filter((i) => i.programId === programId);
  if (mine.length === 0) return null;
  return mine.reduce((a, b) => (b.lastUpdatedAt > a.lastUpdatedAt ? b : a)).issuanceId;
}

// ---- availability ------------------------------------------------------------------------------

export interface ProgramsNavState {
  // Both the switches and the role rows have been read for the unlocked vault.
  known: boolean;
  manage: boolean;
  verify: boolean;
  allowed: boolean;
}

export const programsNavState: Readable<ProgramsNavState> = derived([featureToggles, programRowCounts], ([toggles, counts]) => {
  const features = toggles?.enabled ?? {};
  const manage = programIssuanceNavAllowed(features, counts);
  const verify = programVerificationNavAllowed(features, counts);
  return { known: toggles !== null && counts !== null, manage, verify, allowed: manage || verify };
});

// ---- the workspace -----------------------------------------------------------------------------

export type WorkspaceView = 'issued' | 'plans' | 'verify';
export const workspaceViewOf = (value: string | null): WorkspaceView =>
  value === 'verify' ? 'verify' : value === 'plans' ? 'plans' : 'issued';

export type WorkspaceBody = 'verify' | 'plans' | 'issued' | 'none';
// The body of the workspace: the first rule that matches.
export function workspaceBody(view: WorkspaceView, manage: boolean, verify: boolean): WorkspaceBody {
  if (view === 'verify' && verify) return 'verify';
  if (view === 'plans' && manage) return 'plans';
  if (manage) return 'issued';
  if (verify) return 'verify';
  return 'none';
}

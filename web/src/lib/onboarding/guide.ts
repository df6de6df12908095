// The first-steps guide as the engine stores it in the vault metadata, and what the screens derive
// from it: the step, whether the dashboard opens the guide by itself, and its two banners.

export type OnboardingGuideStatus = 'pending' | 'in_progress' | 'completed' | 'skipped';
export type OnboardingStep = 'create' | 'share' | 'done';

export interface OnboardingGuideMeta {
  personaId: string | null;
  status: OnboardingGuideStatus;
  completedIds: string[];
  firstAssetId: string | null;
  updatedAt: number | null;
}

export const ONBOARDING_SHARE_FIRST_ASSET_ID = 'onboarding-share-first-asset';

export interface OnboardingChecklistItem {
  id: string;
  category: string;
  suggestedTitle: string;
  hintKey: string;
}

const CHECKLIST: Record<string, Omit<OnboardingChecklistItem, 'category' | 'hintKey'>> = {
  crypto: { id: 'crypto-primary-wallet', suggestedTitle: 'Primary wallet' },
  bank: { id: 'bank-primary-checking', suggestedTitle: 'Primary checking account' },
  document: { id: 'doc-passport', suggestedTitle: 'Passport' },
  credential: { id: 'cred-primary-email', suggestedTitle: 'Primary email login' },
  note: { id: 'note-first-secure', suggestedTitle: 'My first secure note' },
};

export const personaOf = (meta: OnboardingGuideMeta | null) => meta?.personaId ?? 'note';

// The checklist entry of the guide's persona (the note entry for an unknown persona).
export function personaChecklistItem(meta: OnboardingGuideMeta | null): OnboardingChecklistItem {
  const category = personaOf(meta) in CHECKLIST ? personaOf(meta) : 'note';
  const entry = CHECKLIST[category];
  return { ...entry, category, hintKey: `onboarding.checklist.hint.${entry.id}` };
}

export const onboardingCreateTitleKey = (meta: OnboardingGuideMeta | null) =>
  `onboarding.create.title.${personaChecklistItem(meta).category}`;

const createDone = (meta: OnboardingGuideMeta) => meta.completedIds.includes(personaChecklistItem(meta).id);
const shareDone = (meta: OnboardingGuideMeta) => meta.completedIds.includes(ONBOARDING_SHARE_FIRST_ASSET_ID);

export function onboardingGuideStep(meta: OnboardingGuideMeta | null): OnboardingStep {
  if (!meta) return 'create';
  if (meta.status === 'completed' || (createDone(meta) && shareDone(meta))) return 'done';
  return createDone(meta) ? 'share' : 'create';
}

// Whether the dashboard opens the guide by itself: a pending guide only on a vault without live
// records, a guide in progress while its first record is missing.
export function shouldShowOnboardingGuide(canWrite: boolean, meta: OnboardingGuideMeta | null, liveCount: number): boolean {
  if (!canWrite || !meta) return false;
  if (meta.status === 'pending') return liveCount === 0;
  if (meta.status === 'in_progress') return !createDone(meta);
  return false;
}

export const shouldShowContinueCreate = (meta: OnboardingGuideMeta | null) =>
  !!meta && meta.status === 'in_progress' && !createDone(meta);

export const shouldShowFinishSharing = (meta: OnboardingGuideMeta | null) =>
  !!meta && meta.status === 'in_progress' && createDone(meta) && !shareDone(meta);

// The text of a failed link generation, by the failure's code.
export function onboardingShareFailureKey(code: string | null): string {
  if (code === 'inline_share_too_large') return 'onboarding.share.tooLarge';
  if (code === 'onboarding_share_not_eligible') return 'onboarding.share.notEligible';
  return 'onboarding.share.generateFailed';
}

// The guide's engine commands: every move answers the guide as stored after it (null without
// vault metadata).
import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import type { OnboardingGuideMeta } from './guide';

type Guide = OnboardingGuideMeta | null;

export const loadOnboardingGuideMeta = () => invoke<Guide>(COMMANDS.loadOnboardingGuideMeta);
export const normalizeOnboardingGuide = () => invoke<Guide>(COMMANDS.normalizeOnboardingGuide);
export const skipOnboardingGuide = () => invoke<Guide>(COMMANDS.skipOnboardingGuide);
export const markOnboardingGuideInProgress = () => invoke<Guide>(COMMANDS.markOnboardingGuideInProgress);
export const completeOnboardingGuide = () => invoke<Guide>(COMMANDS.completeOnboardingGuide);
export const resetOnboardingGuide = () => invoke<Guide>(COMMANDS.resetOnboardingGuide);
export const completeOnboardingChecklistItem = (checklistId: string, firstAssetId?: string) =>
  invoke<Guide>(COMMANDS.completeOnboardingChecklistItem, firstAssetId ? { checklistId, firstAssetId } : { checklistId });
export const createOnboardingShareLink = () =>
  invoke<{ deepLinkUrl: string }>(COMMANDS.createOnboardingShareLink, { origin: window.location.origin });

export interface DashboardStart {
  guide: Guide;
  liveCount: number;
  offerBiometric: boolean;
}
export const readDashboardStart = () => invoke<DashboardStart>(COMMANDS.readDashboardStart);

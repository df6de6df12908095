import { describe, expect, it } from 'vitest';
import {
  onboardingGuideStep,
  onboardingShareFailureKey,
  personaChecklistItem,
  shouldShowContinueCreate,
  shouldShowFinishSharing,
  shouldShowOnboardingGuide,
  type OnboardingGuideMeta,
} from './guide';

const guide = (status: OnboardingGuideMeta['status'], completedIds: string[], personaId: string | null = 'note'): OnboardingGuideMeta => ({
  personaId,
  status,
  completedIds,
  firstAssetId: null,
  updatedAt: null,
});
const NOTE = 'note-first-secure';
const SHARE = 'onboarding-share-first-asset';

describe('the guide derived from its stored state', () => {
  // [name, guide, live records, step, opens by itself, continue create, finish sharing]
  const cases: [string, OnboardingGuideMeta, number, string, boolean, boolean, boolean][] = [
    ['new empty vault', guide('pending', [], null), 0, 'create', true, false, false],
    ['pending with a record already', guide('pending', []), 1, 'create', false, false, false],
    ['in progress before the note', guide('in_progress', []), 3, 'create', true, true, false],
    ['note added, share skipped', guide('in_progress', [NOTE]), 1, 'share', false, false, true],
    ['both steps done', guide('in_progress', [NOTE, SHARE]), 1, 'done', false, false, false],
    ['completed by "Go to vault"', guide('completed', []), 0, 'done', false, false, false],
    ['skipped', guide('skipped', []), 0, 'create', false, false, false],
    ['share done without the note', guide('in_progress', [SHARE]), 0, 'create', true, true, false],
    ['older bank persona counts its own id', guide('in_progress', ['bank-primary-checking'], 'bank'), 1, 'share', false, false, true],
  ];
  it.each(cases)('%s', (_name, meta, count, step, opens, continueCreate, finishSharing) => {
    expect(onboardingGuideStep(meta)).toBe(step);
    expect(shouldShowOnboardingGuide(true, meta, count)).toBe(opens);
    expect(shouldShowContinueCreate(meta)).toBe(continueCreate);
    expect(shouldShowFinishSharing(meta)).toBe(finishSharing);
  });

  it('never opens by itself for a window that may not write or without metadata', () => {
    expect(shouldShowOnboardingGuide(false, guide('pending', []), 0)).toBe(false);
    expect(shouldShowOnboardingGuide(true, null, 0)).toBe(false);
  });

  it('suggests the note of the persona, and the note for an unknown one', () => {
    expect(personaChecklistItem(null)).toEqual({
      id: NOTE,
      category: 'note',
      suggestedTitle: 'My first secure note',
      hintKey: 'onboarding.checklist.hint.note-first-secure',
    });
    expect(personaChecklistItem(guide('pending', [], 'travel')).id).toBe(NOTE);
  });

  it.each([
    ['inline_share_too_large', 'onboarding.share.tooLarge'],
    ['onboarding_share_not_eligible', 'onboarding.share.notEligible'],
    ['onboarding_first_asset_missing', 'onboarding.share.generateFailed'],
    [null, 'onboarding.share.generateFailed'],
  ])('a failed link with code %s says %s', (code, key) => {
    expect(onboardingShareFailureKey(code)).toBe(key);
  });
});

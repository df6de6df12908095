// The page's copy of the unlocked vault's guide (the held state): set by each load or move, cleared
// when the vault locks.
import { writable } from 'svelte/store';
import { loadOnboardingGuideMeta as readGuide } from './engine';
import type { OnboardingGuideMeta } from './guide';

export const onboardingGuideMeta = writable<OnboardingGuideMeta | null>(null);

export async function loadOnboardingGuideMeta(): Promise<OnboardingGuideMeta | null> {
  const meta = await readGuide();
  onboardingGuideMeta.set(meta);
  return meta;
}

export const clearOnboardingGuideMeta = () => onboardingGuideMeta.set(null);

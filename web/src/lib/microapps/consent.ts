// The consent state: one staged install waiting for the user's answer (from the settings section or,
// with a resume path, from an install hint), shared by the settings section and the vault layout's
// on-demand installer. Only the installer's sheet needs the resume path, so a consent staged from
// the settings section never opens it.
import { get, writable, type Readable } from 'svelte/store';
import type { StagingAnswer } from './engine';

export type StagedMicroApp = Extract<StagingAnswer, { ok: true }>;

export interface MicroAppConsentState {
  open: boolean;
  staged: StagedMicroApp | null;
  inviteContext: boolean;
  resumePath: string | null;
}

const closed: MicroAppConsentState = { open: false, staged: null, inviteContext: false, resumePath: null };

export interface MicroAppConsent {
  state: Readable<MicroAppConsentState>;
  stageMicroAppConsent(staged: StagedMicroApp): void;
  stageOnDemandMicroAppConsent(staged: StagedMicroApp, inviteContext: boolean, resumePath: string): void;
  clearMicroAppConsent(): void;
  hasMicroAppResumePath(): boolean;
  takeMicroAppResumePath(): string | null;
}

// `dropStaged` lets the engine forget its staged bundle when the consent is cleared without an install.
export function createMicroAppConsent(dropStaged: () => void): MicroAppConsent {
  const state = writable<MicroAppConsentState>(closed);
  return {
    state,
    stageMicroAppConsent(staged) {
      state.set({ open: true, staged, inviteContext: false, resumePath: null });
    },
    stageOnDemandMicroAppConsent(staged, inviteContext, resumePath) {
      state.set({ open: true, staged, inviteContext, resumePath });
    },
    clearMicroAppConsent() {
      if (get(state).staged) dropStaged();
      state.set(closed);
    },
    hasMicroAppResumePath: () => get(state).resumePath !== null,
    takeMicroAppResumePath() {
      const path = get(state).resumePath;
      state.update((s) => ({ ...s, resumePath: null }));
      return path;
    },
  };
}

// The name a consent shows: the staged display name, else the manifest's id.
export function consentAppName(staged: StagedMicroApp | null): string {
  return staged?.displayName ?? staged?.manifest.id ?? '';
}

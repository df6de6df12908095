// Open flags of the application's dialogs that the root layout mounts (the about dialog and the bug
// report form), and the bug report's prefill. The tray, the menu, the settings navigation, error
// toasts, the entry footer and the first start open them.

import { get, writable } from 'svelte/store';

// Texts a caller puts into the form; each already cut to its limit (cutToLimit).
export interface BugReportPrefill {
  summary?: string;
  whatHappened?: string;
  expected?: string;
}

export const BUG_REPORT_LIMITS = {
  summaryMax: 120,
  whatHappenedMax: 4000,
  expectedMax: 2000,
  contactEmailMax: 254,
} as const;

// The text itself when it fits, else its first `max` characters with the last replaced by "…".
export function cutToLimit(text: string, max: number): string {
  return text.length <= max ? text : `${text.slice(0, max - 1)}…`;
}

export interface AppDialogState {
  aboutOpen: boolean;
  bugReportOpen: boolean;
  bugReportPrefill: BugReportPrefill | null;
}

export const appDialogs = writable<AppDialogState>({ aboutOpen: false, bugReportOpen: false, bugReportPrefill: null });

export function openAboutDialog(): void {
  appDialogs.update((state) => ({ ...state, aboutOpen: true }));
}

export function closeAboutDialog(): void {
  appDialogs.update((state) => ({ ...state, aboutOpen: false }));
}

export function isAboutOpen(): boolean {
  return get(appDialogs).aboutOpen;
}

export function openBugReportDialog(prefill?: BugReportPrefill | null): void {
  appDialogs.update((state) => ({ ...state, bugReportOpen: true, bugReportPrefill: prefill ?? null }));
}

// The stored prefill, once: the next call answers null.
export function takeBugReportPrefill(): BugReportPrefill | null {
  const { bugReportPrefill } = get(appDialogs);
  if (bugReportPrefill) appDialogs.update((state) => ({ ...state, bugReportPrefill: null }));
  return bugReportPrefill;
}

export function closeBugReportDialog(): void {
  appDialogs.update((state) => ({ ...state, bugReportOpen: false, bugReportPrefill: null }));
}

export function isBugReportOpen(): boolean {
  return get(appDialogs).bugReportOpen;
}

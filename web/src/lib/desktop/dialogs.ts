// Open flags of the application's dialogs that the root layout mounts (the about dialog's and the
// bug report's screens come later; the tray, the menu and the settings navigation already open them).

import { writable } from 'svelte/store';

export interface AppDialogState {
  aboutOpen: boolean;
  bugReportOpen: boolean;
}

export const appDialogs = writable<AppDialogState>({ aboutOpen: false, bugReportOpen: false });

export function openAboutDialog(): void {
  appDialogs.update((state) => ({ ...state, aboutOpen: true }));
}

export function closeAboutDialog(): void {
  appDialogs.update((state) => ({ ...state, aboutOpen: false }));
}

export function openBugReportDialog(): void {
  appDialogs.update((state) => ({ ...state, bugReportOpen: true }));
}

export function closeBugReportDialog(): void {
  appDialogs.update((state) => ({ ...state, bugReportOpen: false }));
}

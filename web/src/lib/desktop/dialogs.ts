// Open flags of the application's dialogs that the root layout mounts (the about dialog's screen
// comes later; the tray and the menu already open it).

import { writable } from 'svelte/store';

export interface AppDialogState {
  aboutOpen: boolean;
}

export const appDialogs = writable<AppDialogState>({ aboutOpen: false });

export function openAboutDialog(): void {
  appDialogs.update((state) => ({ ...state, aboutOpen: true }));
}

export function closeAboutDialog(): void {
  appDialogs.update((state) => ({ ...state, aboutOpen: false }));
}

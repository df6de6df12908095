// The app-updates section's state: check, then download and install with progress, then restart.
// The host's updater is injected, so every state and the progress arithmetic are tested without it.

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'current' | 'downloading' | 'error';

export interface UpdateProgress {
  loadedBytes: number;
  totalBytes: number | null;
}

export interface UpdateState {
  status: UpdateStatus;
  version: string | null;
  notes: string | null;
  error: string | null;
  progress: UpdateProgress | null;
}

export const INITIAL_UPDATE_STATE: UpdateState = { status: 'idle', version: null, notes: null, error: null, progress: null };

export const CHECK_FAILED_TEXT = 'Update check failed. Try again later.';
export const DESKTOP_ONLY_TEXT = 'Updates are only available in the desktop app.';
export const NO_UPDATE_TEXT = 'No update is available.';

export interface OfferedUpdate {
  rid: number;
  version: string;
  body?: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number } }
  | { event: 'Finished' };

export interface Updater {
  available: boolean;
  check(): Promise<OfferedUpdate | null>;
  downloadAndInstall(update: OfferedUpdate, onEvent: (event: DownloadEvent) => void): Promise<void>;
  restart(): Promise<void>;
}

// A failure's own text when it has one, else the fallback.
export function failureText(error: unknown, fallback: string): string {
  const message =
    typeof error === 'string'
      ? error
      : error && typeof error === 'object' && 'message' in error
        ? String((error as { message: unknown }).message ?? '')
        : '';
  return message.trim() === '' ? fallback : message;
}

// Folds one download event into the progress record.
export function nextProgress(progress: UpdateProgress | null, event: DownloadEvent): UpdateProgress | null {
  switch (event.event) {
    case 'Started': {
      const length = event.data?.contentLength;
      return { loadedBytes: 0, totalBytes: typeof length === 'number' && length > 0 ? length : null };
    }
    case 'Progress': {
      const base = progress ?? { loadedBytes: 0, totalBytes: null };
      return { ...base, loadedBytes: base.loadedBytes + Math.max(0, event.data?.chunkLength ?? 0) };
    }
    case 'Finished': {
      const loaded = progress?.loadedBytes ?? 0;
      return { loadedBytes: loaded, totalBytes: loaded };
    }
  }
}

// The percentage shown, or null for the indeterminate text.
export function progressPercent(progress: UpdateProgress): number | null {
  if (progress.totalBytes === null || progress.totalBytes <= 0) return null;
  return Math.min(100, Math.round((progress.loadedBytes / progress.totalBytes) * 100));
}

export const isUpdateBusy = (state: UpdateState) => state.status === 'checking' || state.status === 'downloading';
export const canInstallUpdate = (state: UpdateState) => state.status === 'available' || state.status === 'downloading';

export async function checkForUpdate(updater: Updater, set: (state: UpdateState) => void): Promise<void> {
  set({ ...INITIAL_UPDATE_STATE, status: 'checking' });
  if (!updater.available) {
    set({ ...INITIAL_UPDATE_STATE, status: 'error', error: DESKTOP_ONLY_TEXT });
    return;
  }
  try {
    const update = await updater.check();
    if (update) set({ ...INITIAL_UPDATE_STATE, status: 'available', version: update.version, notes: update.body?.trim() || null });
    else set({ ...INITIAL_UPDATE_STATE, status: 'current' });
  } catch (error) {
    set({ ...INITIAL_UPDATE_STATE, status: 'error', error: failureText(error, CHECK_FAILED_TEXT) });
  }
}

// Checks again (the offer may have changed), downloads with progress, installs and restarts.
export async function installUpdate(
  updater: Updater,
  current: UpdateState,
  set: (state: UpdateState) => void,
  installFailedText: string,
): Promise<void> {
  let state: UpdateState = { ...current, status: 'downloading', error: null, progress: null };
  set(state);
  try {
    if (!updater.available) throw new Error(DESKTOP_ONLY_TEXT);
    const update = await updater.check();
    if (!update) throw new Error(NO_UPDATE_TEXT);
    await updater.downloadAndInstall(update, (event) => {
      state = { ...state, progress: nextProgress(state.progress, event) };
      set(state);
    });
    await updater.restart();
  } catch (error) {
    set({ ...state, status: 'error', error: failureText(error, installFailedText) });
  }
}

// Opening and saving files and following links out of the application. The desktop window uses the
// host's native open dialog and file service, its save command and its opener; browser mode (and any
// page without the window's bridge) uses the browser's file input, downloads and new pages.

import { HOST_COMMANDS, invoke } from '$lib/bridge';
import { isHostWindow, privacyBlurGuard } from '$lib/host';

import { checkExternalUrl, isPlausibleLocalPath } from './external';
import { acceptAttribute, dialogFilters, saveFilter, type FileTypeList } from './types';

// What the functions below reach outside themselves; tests pass their own.
export interface FilesEnvironment {
  // The desktop window: native dialogs, the save command and the opener.
  window: boolean;
  call<T>(command: string, args: Record<string, unknown>): Promise<T>;
  // The privacy blur's skip-once flag: set before a dialog or picker opens, dropped once it has
  // answered (its focus loss took the flag by then; one still set means no dialog showed, and left
  // set it would keep the next real focus loss from hiding the vault).
  skipBlurOnce(): void;
  endSkipBlur(): void;
  // Browser paths.
  openPage(url: string): void;
  download(name: string, bytes: Uint8Array, mime: string): void;
  pickFile(accept: string): Promise<File | null>;
}

function browserDownload(name: string, bytes: Uint8Array, mime: string): void {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime }));
  const anchor = document.createElement('a');
  anchor.href = url;
  anchor.download = name;
  anchor.rel = 'noopener';
  document.body.appendChild(anchor);
  anchor.click();
  anchor.remove();
  // The download has started from the click; the address is no longer needed after this task.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

function browserPickFile(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    if (accept) input.accept = accept;
    input.addEventListener('change', () => resolve(input.files?.[0] ?? null), { once: true });
    input.addEventListener('cancel', () => resolve(null), { once: true });
    input.click();
  });
}

export function pageFilesEnvironment(): FilesEnvironment {
  return {
    window: isHostWindow(),
    call: invoke,
    skipBlurOnce: () => privacyBlurGuard.skipOnce(),
    endSkipBlur: () => privacyBlurGuard.cancelSkipOnce(),
    openPage: (url) => {
      globalThis.open(url, '_blank', 'noopener,noreferrer');
    },
    download: browserDownload,
    pickFile: browserPickFile,
  };
}

function environment(given?: FilesEnvironment): FilesEnvironment {
  return given ?? pageFilesEnvironment();
}

export interface OpenedFile {
  name: string;
  bytes: Uint8Array;
}

export interface OpenedTextFile {
  name: string;
  text: string;
}

// The last segment of a path, whichever separator it uses.
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

function isCancellation(err: unknown): boolean {
  const message = err instanceof Error ? err.message : typeof err === 'object' && err && 'message' in err ? String((err as { message: unknown }).message) : String(err);
  const lower = message.toLowerCase();
  return lower.includes('cancel') || lower.includes('abort');
}

export function canUseNativeFileDialog(env?: FilesEnvironment): boolean {
  return environment(env).window;
}

// The file the user picks in the host's open dialog, or null (cancelled, or no window).
export async function openFileWithNativeDialog(types: FileTypeList, env?: FilesEnvironment): Promise<OpenedFile | null> {
  const e = environment(env);
  if (!e.window) return null;
  e.skipBlurOnce();
  let chosen: unknown;
  try {
    chosen = await e.call<unknown>(HOST_COMMANDS.dialogOpen, { multiple: false, filters: dialogFilters(types) });
  } catch (err) {
    if (isCancellation(err)) return null;
    throw err;
  } finally {
    e.endSkipBlur();
  }
  if (typeof chosen !== 'string' || chosen === '') return null;
  const bytes = await e.call<number[]>(HOST_COMMANDS.fsReadFile, { path: chosen });
  return { name: fileNameOf(chosen), bytes: Uint8Array.from(bytes) };
}

export async function openTextFileWithNativeDialog(
  types: FileTypeList,
  env?: FilesEnvironment,
): Promise<OpenedTextFile | null> {
  const opened = await openFileWithNativeDialog(types, env);
  return opened ? { name: opened.name, text: new TextDecoder().decode(opened.bytes) } : null;
}

// The file the user picks: the native dialog in the window, the browser's file input elsewhere.
export async function openFile(types: FileTypeList, env?: FilesEnvironment): Promise<OpenedFile | null> {
  const e = environment(env);
  if (e.window) return openFileWithNativeDialog(types, e);
  e.skipBlurOnce();
  let file: File | null;
  try {
    file = await e.pickFile(acceptAttribute(types));
  } finally {
    e.endSkipBlur();
  }
  if (!file) return null;
  return { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
}

export async function openTextFile(types: FileTypeList, env?: FilesEnvironment): Promise<OpenedTextFile | null> {
  const opened = await openFile(types, env);
  return opened ? { name: opened.name, text: new TextDecoder().decode(opened.bytes) } : null;
}

export type SaveResult =
  | { result: 'saved'; path?: string }
  | { result: 'cancelled' }
  | { result: 'unsupported' };

export interface SaveRequest {
  suggestedName: string;
  types: FileTypeList;
  bytes: Uint8Array;
  mime?: string;
}

export function base64Of(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

// Saves through the host's save command; "unsupported" outside the window.
export async function saveExportBytes(request: SaveRequest, env?: FilesEnvironment): Promise<SaveResult> {
  const e = environment(env);
  if (!e.window) return { result: 'unsupported' };
  e.skipBlurOnce();
  const filter = saveFilter(request.types);
  let saved: unknown;
  try {
    saved = await e.call<unknown>(HOST_COMMANDS.saveBytesFile, {
      defaultName: request.suggestedName,
      filterName: filter.name,
      extensions: filter.extensions,
      contents: base64Of(request.bytes),
    });
  } catch (err) {
    if (isCancellation(err)) return { result: 'cancelled' };
    throw err;
  } finally {
    e.endSkipBlur();
  }
  return typeof saved === 'string' && saved !== '' ? { result: 'saved', path: saved } : { result: 'cancelled' };
}

export async function saveExportBlob(
  request: { suggestedName: string; types: FileTypeList; blob: Blob },
  env?: FilesEnvironment,
): Promise<SaveResult> {
  const bytes = new Uint8Array(await request.blob.arrayBuffer());
  return saveExportBytes({ suggestedName: request.suggestedName, types: request.types, bytes, mime: request.blob.type }, env);
}

export type ExportResult = SaveResult | { result: 'downloaded' };

// Saves in the window, downloads in the browser: what every export button does.
export async function exportBytes(request: SaveRequest, env?: FilesEnvironment): Promise<ExportResult> {
  const e = environment(env);
  const saved = await saveExportBytes(request, e);
  if (saved.result !== 'unsupported') return saved;
  e.download(request.suggestedName, request.bytes, request.mime || 'application/octet-stream');
  return { result: 'downloaded' };
}

// Opens an address outside the application (throws ExternalUrlRejectedError for one the rule refuses;
// a refusal of the host's opener scope propagates too).
export async function openExternalUrl(url: string, env?: FilesEnvironment): Promise<void> {
  const e = environment(env);
  const checked = checkExternalUrl(url);
  if (e.window) {
    await e.call<unknown>(HOST_COMMANDS.openerOpenUrl, { url: checked });
    return;
  }
  e.openPage(checked);
}

// A link click in the window goes to the opener (the web view would otherwise navigate itself away);
// in a browser the link's own new-page behaviour applies. Refusals are dropped: the user clicked, and
// a link the rule refuses simply does nothing.
export function interceptExternalLinkClick(
  event: { preventDefault(): void },
  url: string,
  env?: FilesEnvironment,
): void {
  const e = environment(env);
  if (!e.window) return;
  event.preventDefault();
  openExternalUrl(url, e).catch(() => {});
}

// Shows a saved file in the file manager (the window only); failures are ignored.
export async function revealInFileManager(path: string, env?: FilesEnvironment): Promise<void> {
  const e = environment(env);
  if (!e.window || !isPlausibleLocalPath(path)) return;
  try {
    await e.call<unknown>(HOST_COMMANDS.openerRevealItemInDir, { path: path.trim() });
  } catch {
    // The file may be gone or the desktop without a file manager: nothing to tell the user.
  }
}

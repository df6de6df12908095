// The browser's own file pickers (the File System Access API), where a secure context offers them:
// browser mode may let the user choose where an export goes ("save as") instead of downloading it.

import type { OpenedFile, OpenedTextFile, SaveResult } from './files';
import type { FileTypeList } from './types';

interface Writable {
  write(data: Uint8Array | Blob): Promise<void>;
  close(): Promise<void>;
  abort?(): Promise<void>;
}

interface PickerFileHandle {
  getFile(): Promise<File>;
  createWritable(): Promise<Writable>;
}

type PickerTypes = { description: string; accept: Record<string, string[]> }[];

export interface PickerScope {
  isSecureContext?: boolean;
  showOpenFilePicker?(options: { multiple: boolean; types: PickerTypes; excludeAcceptAllOption?: boolean }): Promise<PickerFileHandle[]>;
  showSaveFilePicker?(options: { suggestedName: string; types: PickerTypes }): Promise<PickerFileHandle>;
}

function pageScope(): PickerScope {
  return globalThis as unknown as PickerScope;
}

// The pickers take the same lists, without the catch-all entry (they offer "All files" themselves)
// and without endings-free entries, which they refuse.
function pickerTypes(list: FileTypeList): PickerTypes {
  return list
    .map((entry) => ({
      description: entry.description,
      accept: Object.fromEntries(
        Object.entries(entry.accept)
          .filter(([mime, endings]) => mime !== '*/*' && endings.length > 0)
          .map(([mime, endings]) => [mime, [...endings]]),
      ),
    }))
    .filter((entry) => Object.keys(entry.accept).length > 0);
}

function isAbort(err: unknown): boolean {
  return typeof err === 'object' && err !== null && (err as { name?: unknown }).name === 'AbortError';
}

export function canUseBrowserSavePicker(scope: PickerScope = pageScope()): boolean {
  return scope.isSecureContext === true && typeof scope.showSaveFilePicker === 'function';
}

export function canUseBrowserOpenPicker(scope: PickerScope = pageScope()): boolean {
  return scope.isSecureContext === true && typeof scope.showOpenFilePicker === 'function';
}

export async function saveWithBrowserPicker(
  request: { suggestedName: string; types: FileTypeList; bytes: Uint8Array },
  scope: PickerScope = pageScope(),
): Promise<SaveResult> {
  if (!canUseBrowserSavePicker(scope)) return { result: 'unsupported' };
  let handle: PickerFileHandle;
  try {
    handle = await scope.showSaveFilePicker!({ suggestedName: request.suggestedName, types: pickerTypes(request.types) });
  } catch (err) {
    if (isAbort(err)) return { result: 'cancelled' };
    throw err;
  }
  const writable = await handle.createWritable();
  try {
    await writable.write(request.bytes);
    await writable.close();
  } catch (err) {
    // A writable left open keeps the file locked and its partial content unsaved.
    await (writable.abort?.() ?? writable.close()).catch(() => {});
    throw err;
  }
  return { result: 'saved' };
}

export async function openWithBrowserPicker(types: FileTypeList, scope: PickerScope = pageScope()): Promise<OpenedFile | null> {
  if (!canUseBrowserOpenPicker(scope)) return null;
  let handles: PickerFileHandle[];
  try {
    handles = await scope.showOpenFilePicker!({ multiple: false, types: pickerTypes(types) });
  } catch (err) {
    if (isAbort(err)) return null;
    throw err;
  }
  const file = await handles[0]?.getFile();
  if (!file) return null;
  return { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
}

export async function openTextWithBrowserPicker(types: FileTypeList, scope?: PickerScope): Promise<OpenedTextFile | null> {
  const opened = await openWithBrowserPicker(types, scope);
  return opened ? { name: opened.name, text: new TextDecoder().decode(opened.bytes) } : null;
}

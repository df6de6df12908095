// The page's side of links across the unlock: the root route keeps a link it was opened with, and the
// vault layout, once per unlock, goes where `resolvePostUnlockRoute` says.

import { invoke } from '$lib/bridge';
import { classifyScannedPayload } from '$lib/qr/classify';
import { consumePostUnlockReturn } from '$lib/vault/entry';
import { COMMANDS } from '$lib/vault/engine';
import { peekPendingDeepLinkM, resolvePostUnlockRoute, stashPendingDeepLink, type RouteDeps, type StorageLike } from './pending';

interface IngestAnswer {
  message?: { id?: string } | null;
}

export function pageRouteDeps(storage: StorageLike): RouteDeps {
  return {
    storage,
    classify: classifyScannedPayload,
    ingest: async (link) => (await invoke<IngestAnswer>(COMMANDS.ingestUniversalMessageDeepLink, { link }))?.message?.id ?? null,
    earlierRoute: () => null,
    takeReturnPath: () => consumePostUnlockReturn(storage as Storage),
  };
}

// A link the program was opened with (the root route with `m`) waits for the unlock.
export function stashLinkOfRoute(storage: StorageLike, search: string, hash: string): boolean {
  const m = new URLSearchParams(search).get('m');
  if (!m) return false;
  stashPendingDeepLink(storage, m, hash && hash !== '#' ? hash : null);
  return true;
}

// The route a pending link leads to after the unlock, or null when none waits.
export async function pendingLinkRoute(storage: StorageLike, deps: RouteDeps = pageRouteDeps(storage)): Promise<string | null> {
  if (!peekPendingDeepLinkM(storage)) return null;
  return resolvePostUnlockRoute('', '', '', deps);
}

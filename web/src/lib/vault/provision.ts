// First-start provisioning of the passwordless default vault, asked of the engine once at a time.

import { ensureDefaultVaultProvision, type OpenedVault } from './engine';
import { isDefaultVaultProvisionExcludedPath } from './entry';

let running: Promise<OpenedVault | null> | null = null;

// Null on the pages that never provision; else the engine's answer (the created vault, or null when a
// vault already exists). Concurrent callers share one request.
export function ensureDefaultVault(url: URL): Promise<OpenedVault | null> {
  if (isDefaultVaultProvisionExcludedPath(url.pathname)) return Promise.resolve(null);
  if (!running) {
    running = ensureDefaultVaultProvision(url.href).finally(() => {
      running = null;
    });
  }
  return running;
}

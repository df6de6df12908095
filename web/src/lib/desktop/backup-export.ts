// The vault backup export of the tray and the backup settings, and the tray's feedback toasts. The
// engine builds and hands off the file; the bytes never cross the bridge.

import { invoke, listen, type Unlisten } from '$lib/bridge';
import { toEngineError } from '$lib/errors';
import { formatNumber } from '$lib/i18n';
import { COMMANDS } from '$lib/vault/engine';
import { privacyBlurGuard, type PrivacyBlurGuard } from '$lib/host';
import type { ToastInput } from '$lib/feedback/toasts';

// The engine's progress while it builds the file: the items, then the attachments.
export const BACKUP_EXPORT_PROGRESS_EVENT = 'obx-backup-export-progress';

export interface ExportProgress {
  phase: string;
  done: number;
  total: number;
}

export interface ExportOptions {
  snapshotKind?: 'full' | 'delta';
  handOff?: 'download' | 'save-as';
  onItemProgress?: (progress: ExportProgress) => void;
}

export type ExportResult =
  | { status: 'no_vault' }
  | { status: 'cancelled' }
  | {
      status: 'success';
      snapshotKind: 'full' | 'delta';
      path?: string | null;
      items: number;
      attachments: number;
      checksum: string;
    }
  | { status: 'error'; message: string };

const FAILED = 'Export failed';

// At most 12 characters as they are; longer digests as their first and last 4 around "…".
export function shortChecksum(hex: string): string {
  return hex.length <= 12 ? hex : `${hex.slice(0, 4)}…${hex.slice(-4)}`;
}

export interface ExportEnvironment {
  call: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  guard: PrivacyBlurGuard;
  subscribe?: typeof listen;
}

const pageExportEnvironment: ExportEnvironment = { call: invoke, guard: privacyBlurGuard, subscribe: listen };

function readProgress(payload: unknown): ExportProgress | null {
  if (!payload || typeof payload !== 'object') return null;
  const { phase, done, total } = payload as Record<string, unknown>;
  if (typeof phase !== 'string' || typeof done !== 'number' || typeof total !== 'number') return null;
  return { phase, done, total };
}

export async function exportVaultBackup(
  options: ExportOptions = {},
  env: ExportEnvironment = pageExportEnvironment,
): Promise<ExportResult> {
  // Listening starts before the call, so the build's first step is not missed.
  let stopListening: Unlisten | null = null;
  if (options.onItemProgress && env.subscribe) {
    const report = options.onItemProgress;
    stopListening = await env
      .subscribe(BACKUP_EXPORT_PROGRESS_EVENT, (payload) => {
        const progress = readProgress(payload);
        if (progress) report(progress);
      })
      .catch(() => null);
  }
  // The engine may open the save dialog: its focus loss must not blur the vault.
  env.guard.skipOnce();
  try {
    const answer = await env.call<ExportResult & { checksum?: string }>(COMMANDS.exportVaultBackup, {
      snapshotKind: options.snapshotKind ?? 'full',
      handOff: options.handOff ?? 'download',
    });
    if (answer.status === 'success') return { ...answer, checksum: shortChecksum(answer.checksum) };
    return answer;
  } catch (thrown) {
    return { status: 'error', message: toEngineError(thrown).message || FAILED };
  } finally {
    // The dialog's focus loss has taken the flag by now. One still set means no dialog opened (no
    // vault, nothing to export, a failure first): left set, it would keep the next real focus loss
    // from hiding the vault.
    env.guard.cancelSkipOnce();
    stopListening?.();
  }
}

// The tray's toasts for an export's result.
export function exportFeedback(result: ExportResult): ToastInput[] {
  switch (result.status) {
    case 'cancelled':
      return [{ tone: 'info', messageKey: 'settings.backup.exportCancelled' }];
    case 'error':
      return [{ tone: 'error', messageKey: 'settings.backup.exportFailed' }];
    case 'no_vault':
      return [];
    case 'success': {
      const toasts: ToastInput[] = [
        {
          tone: 'success',
          messageKey: 'settings.backup.exportSuccessWithChecksum',
          messageParams: {
            items: formatNumber(result.items),
            attachments: formatNumber(result.attachments),
            checksum: result.checksum,
          },
        },
      ];
      if (result.path) toasts.push({ tone: 'info', messageKey: 'settings.backup.savedPath', messageParams: { path: result.path } });
      return toasts;
    }
  }
}

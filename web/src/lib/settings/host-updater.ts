// The host's updater service and restart, as the app-updates section drives them.
import { HOST_COMMANDS, invoke, listen } from '$lib/bridge';
import { isHostDesktop } from '$lib/host';
import type { DownloadEvent, OfferedUpdate, Updater } from './updates';

let channels = 0;

export function hostUpdater(): Updater {
  return {
    available: isHostDesktop(),
    // Linux packages carry no target name: the service picks its own platform key.
    check: () => invoke<OfferedUpdate | null>(HOST_COMMANDS.updaterCheck, {}),
    async downloadAndInstall(update, onEvent) {
      const channel = `obx-updater-download-${++channels}`;
      const stop = await listen<DownloadEvent>(channel, (payload) => {
        if (payload && typeof payload === 'object' && typeof payload.event === 'string') onEvent(payload);
      });
      try {
        await invoke(HOST_COMMANDS.updaterDownloadAndInstall, { rid: update.rid, onEvent: channel });
      } finally {
        stop();
      }
    },
    restart: () => invoke<void>(HOST_COMMANDS.processRestart, {}),
  };
}

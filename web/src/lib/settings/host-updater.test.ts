import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const listeners = new Map<string, (payload: unknown) => void>();
const unlisten = vi.fn();
vi.mock('$lib/bridge', () => ({
  HOST_COMMANDS: {
    updaterCheck: 'plugin:updater|check',
    updaterDownloadAndInstall: 'plugin:updater|download_and_install',
    processRestart: 'plugin:process|restart',
  },
  invoke: (...args: unknown[]) => invoke(...args),
  listen: async (event: string, fn: (payload: unknown) => void) => {
    listeners.set(event, fn);
    return () => {
      listeners.delete(event);
      unlisten(event);
    };
  },
}));

const { hostUpdater } = await import('./host-updater');

describe('the host updater as the updates section drives it', () => {
  beforeEach(() => {
    invoke.mockReset();
    unlisten.mockReset();
    listeners.clear();
  });

  it('checks without a target and restarts through the process service', async () => {
    invoke.mockResolvedValueOnce(null);
    const updater = hostUpdater();
    expect(await updater.check()).toBeNull();
    await updater.restart();
    expect(invoke.mock.calls).toEqual([
      ['plugin:updater|check', {}],
      ['plugin:process|restart', {}],
    ]);
  });

  it.each([
    ['succeeds', null],
    ['fails', { code: null, message: "the update's signature does not verify" }],
  ])('passes the events of its own channel while the download %s, then stops listening', async (_name, failure) => {
    const seen: unknown[] = [];
    invoke.mockImplementationOnce(async (_cmd: string, args: { rid: number; onEvent: string }) => {
      const send = listeners.get(args.onEvent)!;
      send({ event: 'Started', data: { contentLength: 10 } });
      send('not an event');
      send({ event: 'Progress', data: { chunkLength: 10 } });
      send({ event: 'Finished' });
      if (failure) throw failure;
      return null;
    });
    const download = hostUpdater().downloadAndInstall({ rid: 7, version: '0.2.0' }, (event) => seen.push(event));
    if (failure) await expect(download).rejects.toEqual(failure);
    else await download;
    expect(invoke.mock.calls[0][0]).toBe('plugin:updater|download_and_install');
    expect(invoke.mock.calls[0][1]).toMatchObject({ rid: 7, onEvent: expect.stringMatching(/^obx-updater-download-\d+$/) });
    expect(seen.map((e) => (e as { event: string }).event)).toEqual(['Started', 'Progress', 'Finished']);
    expect(unlisten).toHaveBeenCalledOnce();
    expect(listeners.size).toBe(0);
  });
});

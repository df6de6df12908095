// Reminders (expiry and backup) as scheduled desktop notifications with View and Dismiss, and what
// happens when the user acts on one.

import { HOST_COMMANDS, invoke, listen } from '$lib/bridge';
import { isHost } from '$lib/host';

export const REMINDER_ACTION_TYPE = {
  id: 'obx-reminder',
  actions: [
    { id: 'view', title: 'View' },
    { id: 'dismiss', title: 'Dismiss', foreground: false },
  ],
};
export const NOTIFICATION_ACTION_EVENT = 'obx-notification-action';

// FNV-1a (32 bits) over the UTF-16 code units of a job id: the notification's id, so a reminder
// scheduled in an earlier run can be cancelled from its job id alone.
export function nativeNotificationId(jobId: string): number {
  let hash = 2166136261;
  for (let i = 0; i < jobId.length; i += 1) {
    hash ^= jobId.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export interface ReminderJob {
  id: string;
  vaultId: string;
  title: string;
  body: string;
  fireAt: number;
  assetItemId?: string;
}

export interface NotificationRequest {
  id: number;
  title: string;
  body: string;
  schedule: { at: { date: number; repeating: false; allowWhileIdle: false } };
  actionTypeId: string;
  extra: Record<string, string>;
}

export function expiryReminderRequest(job: ReminderJob): NotificationRequest {
  return {
    id: nativeNotificationId(job.id),
    title: job.title,
    body: job.body,
    schedule: { at: { date: job.fireAt, repeating: false, allowWhileIdle: false } },
    actionTypeId: REMINDER_ACTION_TYPE.id,
    extra: { vaultId: job.vaultId, assetItemId: job.assetItemId ?? '', jobId: job.id },
  };
}

export function backupReminderRequest(job: ReminderJob): NotificationRequest {
  return {
    ...expiryReminderRequest(job),
    extra: { kind: 'backup', vaultId: job.vaultId, jobId: job.id },
  };
}

export interface ReminderPayload {
  kind?: 'backup';
  vaultId: string;
  assetItemId?: string;
  jobId: string;
  actionId?: string;
}

const PAYLOAD_KEYS = new Set(['kind', 'vaultId', 'assetItemId', 'jobId', 'actionId']);
const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value.length > 0;

export function parseReminderPayload(value: unknown): ReminderPayload | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !PAYLOAD_KEYS.has(key))) return null;
  if (!nonEmpty(record.vaultId) || !nonEmpty(record.jobId)) return null;
  if (record.kind !== undefined && record.kind !== 'backup') return null;
  if (record.actionId !== undefined && !nonEmpty(record.actionId)) return null;
  if (record.assetItemId !== undefined && !nonEmpty(record.assetItemId)) return null;
  const backup = record.kind === 'backup';
  if (backup === (record.assetItemId !== undefined)) return null;
  return record as unknown as ReminderPayload;
}

// The notification's extra data with the action's id (the extra's own, else the event's).
export function payloadFromAction(event: unknown): ReminderPayload | null {
  const { actionId, notification } = (event ?? {}) as { actionId?: unknown; notification?: { extra?: unknown } };
  const extra = notification?.extra;
  if (!extra || typeof extra !== 'object' || Array.isArray(extra)) return null;
  const merged: Record<string, unknown> = { ...(extra as Record<string, unknown>) };
  if (!nonEmpty(merged.actionId)) {
    if (nonEmpty(actionId)) merged.actionId = actionId;
    else delete merged.actionId;
  }
  return parseReminderPayload(merged);
}

export function reminderRoute(payload: ReminderPayload): string {
  if (payload.kind === 'backup') return '/settings/recovery/backup';
  return `/assets?selected=${encodeURIComponent(payload.assetItemId ?? '')}`;
}

// --- the pending route (read by the post-unlock route) ------------------------------------------

let pendingRoute: string | null = null;
export function stashNotificationRoute(route: string): void {
  if (route.startsWith('/')) pendingRoute = route;
}
export const peekNotificationRoute = () => pendingRoute;
export function takeNotificationRoute(): string | null {
  const route = pendingRoute;
  pendingRoute = null;
  return route;
}

// --- the host service -------------------------------------------------------------------------

export interface NotificationHost {
  notify(request: NotificationRequest): Promise<void>;
  cancel(ids: number[]): Promise<void>;
  permissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  registerActionTypes(types: unknown[]): Promise<void>;
}

const pageHost: NotificationHost = {
  notify: (request) => invoke(HOST_COMMANDS.notificationNotify, { ...request }).then(() => undefined),
  cancel: (ids) => invoke(HOST_COMMANDS.notificationCancel, { notifications: ids }).then(() => undefined),
  permissionGranted: () => invoke<boolean>(HOST_COMMANDS.notificationIsPermissionGranted),
  requestPermission: () => invoke<string>(HOST_COMMANDS.notificationRequestPermission),
  registerActionTypes: (types) => invoke(HOST_COMMANDS.notificationRegisterActionTypes, { types }).then(() => undefined),
};

export interface ActionDeps {
  vaultListLoaded(): boolean;
  isUnlocked(): boolean;
  navigate(route: string): void | Promise<void>;
}

export function createReminderNotifications(host: NotificationHost = pageHost, enabled: () => boolean = isHost) {
  const scheduled = new Map<string, number>();
  const expiryJobs = new Set<string>();
  const backupJobs = new Set<string>();
  let ready = false;
  let deps: ActionDeps | null = null;
  const queue: unknown[] = [];

  const granted = () => host.permissionGranted().catch(() => false);

  const cancel = async (ids: readonly string[], registry: Set<string>) => {
    if (!enabled() || ids.length === 0) return;
    const natives = ids.map((id) => scheduled.get(id) ?? nativeNotificationId(id));
    for (const id of ids) {
      scheduled.delete(id);
      registry.delete(id);
    }
    await host.cancel(natives).catch(() => undefined);
  };

  const schedule = async (jobs: readonly ReminderJob[], registry: Set<string>, build: (job: ReminderJob) => NotificationRequest) => {
    if (!enabled() || jobs.length === 0 || !(await granted())) return;
    for (const job of jobs) {
      const request = build(job);
      try {
        await host.notify(request);
        scheduled.set(job.id, request.id);
        registry.add(job.id);
      } catch {
        // The reminder simply does not appear.
      }
    }
  };

  const act = async (event: unknown) => {
    const payload = payloadFromAction(event);
    if (!payload || !deps) return;
    if (payload.actionId === 'dismiss') {
      await cancel([payload.jobId], payload.kind === 'backup' ? backupJobs : expiryJobs);
      return;
    }
    const route = reminderRoute(payload);
    if (!deps.vaultListLoaded()) return stashNotificationRoute(route);
    if (deps.isUnlocked()) return void (await deps.navigate(route));
    stashNotificationRoute(route);
    await deps.navigate('/unlock');
  };

  return {
    scheduleExpiryReminderJobs: (jobs: readonly ReminderJob[]) => schedule(jobs, expiryJobs, expiryReminderRequest),
    async replaceExpiryReminderJobs(vaultId: string, jobs: readonly ReminderJob[]) {
      await cancel([...expiryJobs].filter((id) => id.startsWith(`${vaultId}:`)), expiryJobs);
      await schedule(jobs, expiryJobs, expiryReminderRequest);
    },
    cancelExpiryReminderJobs: (ids: readonly string[]) => cancel(ids, expiryJobs),
    cancelBackupReminderJobs: (ids: readonly string[]) => cancel(ids, backupJobs),
    async replaceBackupReminderJob(vaultId: string, job: ReminderJob) {
      await cancel([`backup:${vaultId}`], backupJobs);
      await schedule([job], backupJobs, backupReminderRequest);
    },
    isHostNotificationPermissionGranted: () => (enabled() ? granted() : Promise.resolve(false)),
    async requestHostNotificationPermission() {
      if (!enabled()) return false;
      if (await granted()) return true;
      return (await host.requestPermission().catch(() => 'denied')) === 'granted';
    },
    // Actions wait until the vault list has booted, then run in arrival order.
    async handleHostNotificationAction(event: unknown) {
      if (!ready) return void queue.push(event);
      await act(event);
    },
    async markNotificationHandlingReady(actionDeps: ActionDeps) {
      deps = actionDeps;
      ready = true;
      for (const event of queue.splice(0)) await act(event);
    },
    scheduledJobs: () => new Map(scheduled),
  };
}

export const reminderNotifications = createReminderNotifications();

// Registers the reminder's buttons with the host and routes its action events; failures are ignored.
export async function registerReminderNotificationActions(subscribe = listen): Promise<() => void> {
  if (!isHost()) return () => undefined;
  await pageHost.registerActionTypes([REMINDER_ACTION_TYPE]).catch(() => undefined);
  try {
    return await subscribe(NOTIFICATION_ACTION_EVENT, (event) => void reminderNotifications.handleHostNotificationAction(event));
  } catch {
    return () => undefined;
  }
}

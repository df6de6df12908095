// The file kinds the desktop can hand the page, their routes and the session hand-off keys. No
// dependencies, so the entry screens' route resolver can use it.

export type VaultFileKind = 'obxbackup' | 'obxshare' | 'obxrecovery' | 'obxlegacy';

// In the order the pending route looks for a stashed file.
export const VAULT_FILE_KINDS: readonly VaultFileKind[] = ['obxbackup', 'obxshare', 'obxrecovery', 'obxlegacy'];

export const KIND_ROUTES: Record<VaultFileKind, string> = {
  obxbackup: '/restore/backup',
  obxshare: '/receive/file',
  obxrecovery: '/link',
  obxlegacy: '/legacy/import',
};

const KIND_SUFFIX: Record<VaultFileKind, string> = {
  obxbackup: 'Obxbackup',
  obxshare: 'Obxshare',
  obxrecovery: 'Obxrecovery',
  obxlegacy: 'Obxlegacy',
};

export const pathKey = (kind: VaultFileKind) => `obx:pendingOpen${KIND_SUFFIX[kind]}Path`;
export const bytesKey = (kind: VaultFileKind) => `obx:pendingOpen${KIND_SUFFIX[kind]}Bytes`;
export const PENDING_FILE_ROUTE_KEY = 'obx:pendingOpenFileRoute';
export const PENDING_NOTICE_KEY = 'obx:pendingOpenIntentNotice';

export function fileBaseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

export function vaultFileKindForName(name: string): VaultFileKind | null {
  const lower = fileBaseName(name).toLowerCase();
  for (const kind of VAULT_FILE_KINDS) {
    if (lower.endsWith(`.${kind}`)) return kind;
  }
  return null;
}

export function routeForVaultFileKind(kind: VaultFileKind): string {
  return KIND_ROUTES[kind];
}

// The page a stashed file waits for: the last stashed file's route, else the first kind (backup,
// share, recovery, legacy) with a stashed path or bytes.
export function pendingFileRouteIn(storage: { getItem(key: string): string | null } | null): string | null {
  const get = (key: string) => {
    try {
      return storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  };
  const route = get(PENDING_FILE_ROUTE_KEY);
  if (route) return route;
  for (const kind of VAULT_FILE_KINDS) {
    if (get(pathKey(kind)) || get(bytesKey(kind))) return KIND_ROUTES[kind];
  }
  return null;
}

// The file types the open and save dialogs offer. Each list entry is one filter: a description and,
// per media type, the accepted endings. The browser's file input takes the same lists.

export interface FileTypeEntry {
  description: string;
  accept: Readonly<Record<string, readonly string[]>>;
}

export type FileTypeList = readonly FileTypeEntry[];

export const VAULT_BACKUP_MIME = 'application/vnd.obx.backup';
export const CATEGORY_TEMPLATE_MIME = 'application/vnd.obx.template+json';
const OCTET_STREAM = 'application/octet-stream';

export const FILE_TYPES = {
  backupOpen: [
    { description: 'Obx Vault Backup', accept: { [VAULT_BACKUP_MIME]: ['.obxbackup'], [OCTET_STREAM]: ['.obxbackup'] } },
  ],
  backupSave: [{ description: 'Obx Vault Backup', accept: { [VAULT_BACKUP_MIME]: ['.obxbackup'] } }],
  anyVaultFile: [
    {
      description: 'Obx Vault File',
      accept: {
        [VAULT_BACKUP_MIME]: ['.obxbackup'],
        [OCTET_STREAM]: ['.obxshare', '.obxbackup', '.obxrecovery', '.obxlegacy'],
      },
    },
    { description: 'All files', accept: { '*/*': [] } },
  ],
  shareFile: [{ description: 'Obx Share File', accept: { [OCTET_STREAM]: ['.obxshare'] } }],
  categoryTemplate: [
    {
      description: 'Obx Category Template',
      accept: { [CATEGORY_TEMPLATE_MIME]: ['.obxtpl'], 'application/json': ['.obxtpl'] },
    },
  ],
  pngImage: [{ description: 'PNG Image', accept: { 'image/png': ['.png'] } }],
  microApp: [{ description: 'Obx Micro-app', accept: { 'application/zip': ['.obxapp'], [OCTET_STREAM]: ['.obxapp'] } }],
  csv: [{ description: 'CSV', accept: { 'text/csv': ['.csv'], 'application/vnd.ms-excel': ['.csv'] } }],
  recoveryKit: [{ description: 'Obx Recovery Kit', accept: { [OCTET_STREAM]: ['.obxrecovery'] } }],
  json: [{ description: 'JSON', accept: { 'application/json': ['.json'] } }],
  legacyFile: [{ description: 'Obx Legacy Package', accept: { 'application/json': ['.obxlegacy'], [OCTET_STREAM]: ['.obxlegacy'] } }],
  text: [{ description: 'Text', accept: { 'text/plain': ['.txt'] } }],
} as const satisfies Record<string, FileTypeList>;

export type FileTypeListName = keyof typeof FILE_TYPES;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

// The endings of some entries without their leading dot, each once, in order of first appearance.
function endingsOf(entries: FileTypeList): string[] {
  const seen = new Set<string>();
  for (const entry of entries) {
    for (const endings of Object.values(entry.accept)) {
      for (const ending of endings) seen.add(ending.replace(/^\.+/, ''));
    }
  }
  return [...seen];
}

// The native open dialog's filters: one per entry, named by its description.
export function dialogFilters(list: FileTypeList): DialogFilter[] {
  return list.map((entry) => ({ name: entry.description, extensions: endingsOf([entry]) }));
}

// What the save command takes: the first entry's description (or "File") and every ending of the list.
export function saveFilter(list: FileTypeList): DialogFilter {
  return { name: list[0]?.description ?? 'File', extensions: endingsOf(list) };
}

// The `accept` attribute of a file input: every media type and ending of the list; empty (anything)
// when the list accepts any type.
export function acceptAttribute(list: FileTypeList): string {
  const parts = new Set<string>();
  for (const entry of list) {
    for (const [mime, endings] of Object.entries(entry.accept)) {
      if (mime === '*/*') return '';
      parts.add(mime);
      for (const ending of endings) parts.add(ending);
    }
  }
  return [...parts].join(',');
}

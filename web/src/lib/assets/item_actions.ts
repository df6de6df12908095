// What can be done to one record, as the row menus, the context menu and the detail action bar list
// it. A window that may not write offers nothing. Share and Present appear only once their dialogs
// are plugged in (a handler given); Archive never appears in a row menu.

import type { RowMenuItem } from '$lib/ui/row_menu';

export type ItemActionId = 'edit' | 'pin' | 'share' | 'present' | 'archive' | 'unarchive' | 'changeType' | 'delete';
export type ItemLifecycle = 'active' | 'archived';

export interface ItemAction {
  id: ItemActionId;
  label: string;
  disabled: boolean;
  danger: boolean;
  showInRowMenu: boolean;
  hidden: boolean;
  onclick: () => void;
}

export interface ItemActionHandlers {
  onEdit: () => void;
  onPin: () => void;
  onArchive: () => void;
  onUnarchive: () => void;
  onChangeType: () => void;
  onDelete: () => void;
  onShare?: () => void;
  onPresent?: () => void;
}

export interface ItemActionInput {
  vaultCanWrite: boolean;
  lifecycle: ItemLifecycle;
  isPinned: boolean;
  pinBusy: boolean;
  editLoading: boolean;
  shareDisabled: boolean;
  presentDisabled: boolean;
  sharePresentBusy: boolean;
  archiveDisabled: boolean;
  // Catalogue key to text.
  label: (key: string) => string;
  handlers: ItemActionHandlers;
}

const BUSY = '…';

export function buildItemActions(input: ItemActionInput): ItemAction[] {
  if (!input.vaultCanWrite) return [];
  const { label, handlers } = input;
  const action = (
    id: ItemActionId,
    text: string,
    onclick: (() => void) | undefined,
    extra: Partial<Pick<ItemAction, 'disabled' | 'danger' | 'showInRowMenu'>> = {},
  ): ItemAction => ({
    id,
    label: text,
    disabled: extra.disabled ?? false,
    danger: extra.danger ?? false,
    showInRowMenu: extra.showInRowMenu ?? true,
    hidden: onclick === undefined,
    onclick: onclick ?? (() => undefined),
  });
  const remove = action('delete', label('common.action.delete'), handlers.onDelete, { danger: true });
  if (input.lifecycle === 'archived') {
    return [
      action('changeType', label('assets.categoryMigration.changeType'), handlers.onChangeType),
      action('unarchive', label('assets.archive.unarchive'), handlers.onUnarchive),
      remove,
    ];
  }
  const pinText = input.pinBusy ? BUSY : label(input.isPinned ? 'quickAccess.unpin' : 'quickAccess.pin');
  const busyOr = (key: string) => (input.sharePresentBusy ? BUSY : label(key));
  return [
    action('edit', input.editLoading ? label('assets.detail.editLoading') : label('assets.detail.edit'), handlers.onEdit, {
      disabled: input.editLoading,
    }),
    action('pin', pinText, handlers.onPin, { disabled: input.pinBusy }),
    action('share', busyOr('assets.detail.share'), handlers.onShare, {
      disabled: input.sharePresentBusy || input.shareDisabled,
    }),
    action('present', busyOr('assets.detail.present'), handlers.onPresent, {
      disabled: input.sharePresentBusy || input.presentDisabled,
    }),
    action('archive', label('assets.archive.archive'), handlers.onArchive, {
      disabled: input.archiveDisabled,
      showInRowMenu: false,
    }),
    remove,
  ];
}

// The actions of `ids`, in that order, that are present and shown.
function pick(actions: readonly ItemAction[], ids: readonly ItemActionId[]): ItemAction[] {
  const shown = actions.filter((a) => !a.hidden);
  return ids.flatMap((id) => shown.filter((a) => a.id === id));
}

const ARCHIVED_MENU: ItemActionId[] = ['changeType', 'unarchive', 'delete'];

export function lifecycleOf(actions: readonly ItemAction[]): ItemLifecycle {
  return actions.some((a) => a.id === 'unarchive') ? 'archived' : 'active';
}

export function rowMenuActions(actions: readonly ItemAction[]): ItemAction[] {
  return actions.filter((a) => !a.hidden && a.showInRowMenu);
}

export function detailMoreMenuActions(actions: readonly ItemAction[]): ItemAction[] {
  return pick(actions, lifecycleOf(actions) === 'archived' ? ARCHIVED_MENU : ['pin', 'present', 'archive', 'delete']);
}

export function narrowDetailMenuActions(actions: readonly ItemAction[]): ItemAction[] {
  return lifecycleOf(actions) === 'archived'
    ? detailMoreMenuActions(actions)
    : pick(actions, ['share', 'edit', 'pin', 'present', 'archive', 'delete']);
}

export type RowMenuEntry = RowMenuItem;

// The row menu with its separators: before Pin when something precedes it (active records) and
// before Delete.
export function rowMenuEntries(actions: readonly ItemAction[]): RowMenuEntry[] {
  const entries: RowMenuEntry[] = [];
  for (const a of rowMenuActions(actions)) {
    if ((a.id === 'pin' || a.id === 'delete') && entries.length > 0) entries.push({ kind: 'separator' });
    entries.push({
      kind: 'action',
      id: a.id,
      label: a.label,
      disabled: a.disabled,
      danger: a.danger,
      testId: `asset-row-action-${a.id}`,
      onclick: a.onclick,
    });
  }
  return entries;
}

import { describe, expect, it, vi } from 'vitest';
import {
  buildItemActions,
  detailMoreMenuActions,
  narrowDetailMenuActions,
  rowMenuActions,
  rowMenuEntries,
  type ItemActionInput,
} from './item_actions';

const handlers = () => ({
  onEdit: vi.fn(),
  onPin: vi.fn(),
  onArchive: vi.fn(),
  onUnarchive: vi.fn(),
  onChangeType: vi.fn(),
  onDelete: vi.fn(),
});

const input = (change: Partial<ItemActionInput> = {}): ItemActionInput => ({
  vaultCanWrite: true,
  lifecycle: 'active',
  isPinned: false,
  pinBusy: false,
  editLoading: false,
  shareDisabled: false,
  presentDisabled: false,
  sharePresentBusy: false,
  archiveDisabled: false,
  label: (key) => `<${key}>`,
  handlers: handlers(),
  ...change,
});

const ids = (list: { id: string }[]) => list.map((a) => a.id);
const entryIds = (entries: ReturnType<typeof rowMenuEntries>) => entries.map((e) => (e.kind === 'separator' ? '|' : e.id));
const withShare = () => ({ ...handlers(), onShare: vi.fn(), onPresent: vi.fn() });

describe('item actions', () => {
  it.each([
    [
      'active, share and present plugged in',
      input({ handlers: withShare() }),
      ['edit', 'pin', 'share', 'present', 'archive', 'delete'],
      ['edit', '|', 'pin', 'share', 'present', '|', 'delete'],
      ['pin', 'present', 'archive', 'delete'],
      ['share', 'edit', 'pin', 'present', 'archive', 'delete'],
    ],
    [
      'active',
      input(),
      ['edit', 'pin', 'archive', 'delete'],
      ['edit', '|', 'pin', '|', 'delete'],
      ['pin', 'archive', 'delete'],
      ['edit', 'pin', 'archive', 'delete'],
    ],
    [
      'archived',
      input({ lifecycle: 'archived', handlers: withShare() }),
      ['changeType', 'unarchive', 'delete'],
      ['changeType', 'unarchive', '|', 'delete'],
      ['changeType', 'unarchive', 'delete'],
      ['changeType', 'unarchive', 'delete'],
    ],
    ['read-only active', input({ vaultCanWrite: false }), [], [], [], []],
    ['read-only archived', input({ vaultCanWrite: false, lifecycle: 'archived' }), [], [], [], []],
  ])('%s', (_name, given, all, row, more, narrow) => {
    const actions = buildItemActions(given);
    expect(ids(actions.filter((a) => !a.hidden))).toEqual(all);
    expect(entryIds(rowMenuEntries(actions))).toEqual(row);
    expect(ids(detailMoreMenuActions(actions))).toEqual(more);
    expect(ids(narrowDetailMenuActions(actions))).toEqual(narrow);
  });

  it('never puts Archive in the row menu', () => {
    const actions = buildItemActions(input({ handlers: withShare() }));
    expect(actions.find((a) => a.id === 'archive')?.showInRowMenu).toBe(false);
    expect(ids(rowMenuActions(actions))).not.toContain('archive');
  });

  const find = (given: Partial<ItemActionInput>, id: string) => buildItemActions(input({ handlers: withShare(), ...given })).find((a) => a.id === id)!;
  it.each([
    ['edit idle', {}, 'edit', '<assets.detail.edit>', false],
    ['edit loading', { editLoading: true }, 'edit', '<assets.detail.editLoading>', true],
    ['pin', {}, 'pin', '<quickAccess.pin>', false],
    ['unpin', { isPinned: true }, 'pin', '<quickAccess.unpin>', false],
    ['pin busy', { pinBusy: true, isPinned: true }, 'pin', '…', true],
    ['share', {}, 'share', '<assets.detail.share>', false],
    ['share disabled', { shareDisabled: true }, 'share', '<assets.detail.share>', true],
    ['share busy', { sharePresentBusy: true }, 'share', '…', true],
    ['present busy', { sharePresentBusy: true }, 'present', '…', true],
    ['present disabled', { presentDisabled: true }, 'present', '<assets.detail.present>', true],
    ['archive', {}, 'archive', '<assets.archive.archive>', false],
    ['archive with a draft', { archiveDisabled: true }, 'archive', '<assets.archive.archive>', true],
    ['delete', {}, 'delete', '<common.action.delete>', false],
  ] as const)('%s', (_name, given, id, label, disabled) => {
    const action = find(given, id);
    expect(action.label).toBe(label);
    expect(action.disabled).toBe(disabled);
  });

  it('marks only Delete as danger and runs the handlers', () => {
    const h = withShare();
    const actions = buildItemActions(input({ handlers: h }));
    expect(actions.filter((a) => a.danger).map((a) => a.id)).toEqual(['delete']);
    for (const a of actions) a.onclick();
    for (const fn of [h.onEdit, h.onPin, h.onShare, h.onPresent, h.onArchive, h.onDelete]) expect(fn).toHaveBeenCalledOnce();
    const archived = handlers();
    for (const a of buildItemActions(input({ lifecycle: 'archived', handlers: archived }))) a.onclick();
    for (const fn of [archived.onChangeType, archived.onUnarchive, archived.onDelete]) expect(fn).toHaveBeenCalledOnce();
  });

  it('row entries carry test ids and the danger mark', () => {
    const entries = rowMenuEntries(buildItemActions(input()));
    expect(entries.at(-1)).toMatchObject({ kind: 'action', id: 'delete', danger: true, testId: 'asset-row-action-delete' });
  });
});

import { describe, expect, it } from 'vitest';
import {
  acceptDisabled,
  consumePendingInboxSelection,
  inboxActions,
  inboxBulkCount,
  inboxPreviewTitle,
  runBulkInboxAction,
  shareKeyDeliveryOf,
  sharePreviewKey,
  stashPendingInboxSelection,
  statusBadgeClass,
  type AcceptContext,
  type InboxListRow,
  type InboxMessage,
} from './inbox';

const DID = 'did:key:zDnaeTestSender1234';
const row = (messageType: string, status: string, senderDid: string | null = DID): InboxListRow => ({
  id: `${messageType}-${status}`,
  messageType,
  status,
  senderDid,
  receivedAt: 1,
  preview: null,
});

describe('the actions a message offers', () => {
  it.each([
    ['asset share pending, detail', row('asset_share_pending', 'pending'), 'detail', false, ['accept', 'decline', 'separator', 'save-sender']],
    ['asset share pending, row: accept needs the detail', row('asset_share_pending', 'opened'), 'row', false, ['decline', 'separator', 'save-sender']],
    ['asset share from a sender that is no Key DID', row('asset_share_pending', 'pending', 'not-a-did'), 'detail', false, ['accept', 'decline']],
    ['accepted share in a row', row('asset_share_pending', 'accepted'), 'row', false, ['save-sender', 'open-asset', 'separator', 'remove']],
    ['accepted share in the detail before the item is known', row('asset_share_pending', 'accepted'), 'detail', false, ['save-sender', 'separator', 'remove']],
    ['accepted share in the detail with its item', row('asset_share_pending', 'accepted'), 'detail', true, ['save-sender', 'open-asset', 'separator', 'remove']],
    ['issuance in a row', row('issuance_issue_v1', 'pending'), 'row', false, ['accept', 'decline']],
    ['legacy release in a row', row('legacy_release_available', 'pending'), 'row', false, ['decline']],
    ['a feed entry waiting: only decline', row('feed_entry_v1', 'pending'), 'detail', false, ['decline']],
    ['declined sign request', row('presentation_sign_request', 'declined'), 'row', false, ['remove']],
    ['failed share from a sender: no save', row('asset_share_pending', 'failed'), 'detail', false, ['remove']],
  ] as const)('%s', (_name, message, place, known, expected) => {
    expect(inboxActions(message, place, known)).toEqual(expected);
  });
});

describe('accept waits for what a share needs', () => {
  const message = (over: Partial<InboxMessage> = {}) =>
    ({ messageType: 'asset_share_pending', status: 'opened', bulkState: null, ...over }) as InboxMessage;
  const ctx = (over: Partial<AcceptContext> = {}): AcceptContext => ({
    keyDelivery: 'passphrase',
    shareMode: 'file',
    passphrase: '',
    fragment: { passphrase: false, key: false },
    ...over,
  });
  it.each([
    ['passphrase share, blank field, nothing kept', message(), ctx(), true],
    ['passphrase share, spaces only', message(), ctx({ passphrase: '   ' }), true],
    ['passphrase share, typed', message(), ctx({ passphrase: 'abc' }), false],
    ['passphrase share, kept in the fragment', message(), ctx({ fragment: { passphrase: true, key: false } }), false],
    ['fragment share without a kept key', message(), ctx({ keyDelivery: 'fragment' }), true],
    ['fragment share with its key kept', message(), ctx({ keyDelivery: 'fragment', fragment: { passphrase: false, key: true } }), false],
    ['vault-to-vault share', message(), ctx({ shareMode: 'v2v', keyDelivery: null }), false],
    ['nearby share still receiving', message({ bulkState: 'awaiting_chunks' }), ctx({ keyDelivery: 'open' }), true],
    ['nearby share failed', message({ bulkState: 'failed' }), ctx({ keyDelivery: 'open' }), true],
    ['legacy release, blank passphrase', message({ messageType: 'legacy_release_available' }), ctx(), true],
    ['legacy release, passphrase typed', message({ messageType: 'legacy_release_available' }), ctx({ passphrase: 'x' }), false],
    ['a finished message', message({ status: 'accepted' }), ctx({ keyDelivery: 'open' }), true],
  ])('%s', (_name, m, c, disabled) => {
    expect(acceptDisabled(m, c)).toBe(disabled);
  });
});

describe('vocabularies', () => {
  it.each([
    ['pending', 'badge-warning'],
    ['opened', 'badge-info'],
    ['accepted', 'badge-success'],
    ['declined', 'badge-neutral'],
    ['expired', 'badge-neutral'],
    ['failed', 'badge-error'],
  ])('%s badge', (status, style) => expect(statusBadgeClass(status)).toBe(style));

  it('titles a row by its hint, else its category, else its summary, else its type', () => {
    const label = (slug: string) => `L:${slug}`;
    const base = row('asset_share_pending', 'pending');
    expect(inboxPreviewTitle({ ...base, preview: { titleHint: ' Bank ', category: 'bank' } }, label, 'Type')).toBe('Bank');
    expect(inboxPreviewTitle({ ...base, preview: { category: 'bank' } }, label, 'Type')).toBe('L:bank');
    expect(inboxPreviewTitle({ ...base, preview: { summary: 'Shared .obxshare file' } }, label, 'Type')).toBe('Shared .obxshare file');
    expect(inboxPreviewTitle(base, label, 'Type')).toBe('Type');
  });

  it('reads the key delivery from the envelope record, and keys a preview by what changes it', () => {
    expect(shareKeyDeliveryOf({ shareFileEnvelopeJson: JSON.stringify({ keyDelivery: 'fragment' }) })).toBe('fragment');
    expect(shareKeyDeliveryOf({ shareFileEnvelopeJson: '{not json' })).toBeNull();
    expect(shareKeyDeliveryOf({ shareMode: 'file' })).toBeNull();
    const file = 'A'.repeat(48);
    expect(sharePreviewKey({ shareMode: 'file', shareFileJson: `${file}xyz` })).toBe(sharePreviewKey({ shareMode: 'file', shareFileJson: `${file}abc` }));
    expect(sharePreviewKey({ shareMode: 'file', shareFileJson: 'B' + file })).not.toBe(sharePreviewKey({ shareMode: 'file', shareFileJson: file }));
  });
});

describe('bulk actions', () => {
  const rows = [row('asset_share_pending', 'pending'), row('asset_share_pending', 'opened'), row('feed_entry_v1', 'declined'), row('x', 'expired')];
  const ids = new Set(rows.map((r) => r.id));

  it('counts the selected messages each action applies to', () => {
    expect(inboxBulkCount('decline', rows, ids)).toBe(2);
    expect(inboxBulkCount('remove', rows, ids)).toBe(2);
    expect(inboxBulkCount('remove', rows, new Set([rows[0].id]))).toBe(0);
  });

  it('skips messages that are gone, do not fit, or whose action fails', async () => {
    const statuses: Record<string, string> = { a: 'pending', b: 'accepted', c: 'opened', d: 'pending' };
    const declined: string[] = [];
    const api = {
      get: async (id: string) => (id in statuses ? ({ id, status: statuses[id] } as InboxMessage) : null),
      decline: async (id: string) => {
        if (id === 'd') throw new Error('relay down');
        declined.push(id);
        return { relayAcknowledged: false };
      },
      remove: async () => null,
    };
    const progress: string[] = [];
    const result = await runBulkInboxAction(api, 'decline', ['a', 'b', 'c', 'd', 'gone'], (done, total) => progress.push(`${done}/${total}`));
    expect(result).toEqual({ applied: 2, skipped: 3 });
    expect(declined).toEqual(['a', 'c']);
    expect(progress).toEqual(['1/5', '2/5', '3/5', '4/5', '5/5']);
  });
});

describe('the selection another screen leaves', () => {
  it('is read once', () => {
    const map = new Map<string, string>();
    const storage = {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => void map.set(k, v),
      removeItem: (k: string) => void map.delete(k),
    };
    stashPendingInboxSelection(storage, 'msg-1');
    expect(consumePendingInboxSelection(storage)).toBe('msg-1');
    expect(consumePendingInboxSelection(storage)).toBeNull();
    expect(consumePendingInboxSelection(null)).toBeNull();
  });
});

import { describe, expect, it } from 'vitest';
import {
  addPickedFiles,
  autoChosenRecipient,
  canForgetFileShareEntry,
  canProceed,
  canRevokeShareOutboxEntry,
  checkQuickNoteBody,
  checkQuickSendFiles,
  clampCtxLink,
  filterRecipients,
  hubCloseTarget,
  isIncompletePeer,
  isWebShareAvailable,
  quickNoteTitle,
  receiveFileKind,
  receiveTabOf,
  receivedPayloadRoute,
  relayShareIdOfOutboxEntry,
  sendTabOf,
  shareDispositionBadgeClass,
  shareDispositionLabelKey,
  shareFileName,
  shareModeLabelKey,
  shareTitleSlug,
  webShareText,
  type PickerContact,
} from './sharing';
import { layoutPassphraseImage, wrapByCharacter, wrapByWord } from './passphrase_image';

const MB = 1024 * 1024;

describe('share file names', () => {
  it.each([
    ['Tax return 2024 / Home (2023)', 'Tax-return-2024-Home-2023'],
    ['  spaced   words ', 'spaced-words'],
    ['already-hyphenated--name', 'already-hyphenated--name'],
    ['!!!@@@', 'share'],
    ['', 'share'],
    ['Zürich café', 'Z-rich-caf'],
  ])('%j -> %j', (title, slug) => expect(shareTitleSlug(title)).toBe(slug));

  it('joins the slug and the creation time', () => {
    expect(shareFileName('My / note', 1700000000123)).toBe('obx-share-My-note-1700000000123.obxshare');
  });
});

describe('recipient picker', () => {
  const alice: PickerContact = { id: 'a', displayName: 'Alice', primaryDid: 'did:key:zAlice', trustState: 'unverified' };
  const bob: PickerContact = { id: 'b', displayName: 'Bob', primaryDid: 'did:key:zBob', trustState: 'verified' };

  it.each([
    ['nothing chosen', { chosen: null, incompletePeer: false, unverifiedAcknowledged: true }, false],
    ['one unverified contact, not acknowledged', { chosen: alice, incompletePeer: false, unverifiedAcknowledged: false }, false],
    ['one unverified contact, acknowledged', { chosen: alice, incompletePeer: false, unverifiedAcknowledged: true }, true],
    ['verified contact', { chosen: bob, incompletePeer: false, unverifiedAcknowledged: false }, true],
    ['incomplete peer', { chosen: bob, incompletePeer: true, unverifiedAcknowledged: false }, false],
    ['incomplete peer allowed', { chosen: bob, incompletePeer: true, unverifiedAcknowledged: false, allowIncompletePeer: true }, true],
  ])('%s', (_name, options, expected) => expect(canProceed(options)).toBe(expected));

  it('chooses the only contact offered, searches names and DIDs, and tells an incomplete connection', () => {
    expect(autoChosenRecipient([alice], null)).toBe('a');
    expect(autoChosenRecipient([alice, bob], null)).toBeNull();
    expect(autoChosenRecipient([alice, bob], 'b')).toBe('b');
    expect(filterRecipients([alice, bob], ' ALI ').map((c) => c.id)).toEqual(['a']);
    expect(filterRecipients([alice, bob], 'zbob').map((c) => c.id)).toEqual(['b']);
    expect(isIncompletePeer(bob, null)).toBe(true);
    expect(isIncompletePeer(bob, { remotePeerDid: '  ' })).toBe(true);
    expect(isIncompletePeer({ ...bob, primaryDid: null }, { remotePeerDid: 'did:peer:2x' })).toBe(true);
    expect(isIncompletePeer(bob, { remotePeerDid: 'did:peer:2x' })).toBe(false);
  });
});

describe('sent shares', () => {
  it.each([
    ['active', 'settings.sharing.dispositionActive', 'badge-outline'],
    ['created', 'settings.sharing.dispositionCreated', 'badge-outline'],
    ['delivered_nearby', 'settings.sharing.dispositionDeliveredNearby', 'badge-success'],
    ['burned', 'settings.sharing.dispositionBurned', 'badge-neutral'],
    ['pending_ack', 'settings.sharing.dispositionActive', 'badge-warning'],
    ['ack_applied', 'settings.sharing.dispositionAccepted', 'badge-success'],
    ['rejected', 'settings.sharing.dispositionDeclined', 'badge-neutral'],
    ['retry_exhausted', 'settings.sharing.dispositionExpired', 'badge-neutral'],
  ])('%s', (disposition, key, style) => {
    expect(shareDispositionLabelKey(disposition)).toBe(key);
    expect(shareDispositionBadgeClass(disposition)).toBe(style);
  });

  it.each([
    ['file', 'settings.sharing.modeFile'],
    ['hosted_link', 'settings.sharing.modeLink'],
    ['v2v', 'settings.sharing.modeV2v'],
  ])('mode %s', (mode, key) => expect(shareModeLabelKey(mode)).toBe(key));

  it.each([
    ['hosted link, active', { mode: 'hosted_link', disposition: 'active', revokedAt: null }, true, false],
    ['v2v, delivered', { mode: 'v2v', disposition: 'delivered', revokedAt: null }, true, false],
    ['hosted link, revoked', { mode: 'hosted_link', disposition: 'revoked', revokedAt: 5 }, false, false],
    ['hosted link, burned', { mode: 'hosted_link', disposition: 'burned', revokedAt: null }, false, false],
    ['v2v, accepted', { mode: 'v2v', disposition: 'accepted', revokedAt: null }, false, false],
    ['file, created', { mode: 'file', disposition: 'created', revokedAt: null }, false, true],
    ['file, marked void', { mode: 'file', disposition: 'created', revokedAt: 9 }, false, false],
    ['file, revoked', { mode: 'file', disposition: 'revoked', revokedAt: null }, false, false],
  ] as const)('%s', (_name, entry, revoke, forget) => {
    expect(canRevokeShareOutboxEntry(entry)).toBe(revoke);
    expect(canForgetFileShareEntry(entry)).toBe(forget);
  });

  it('reads the relay share id of a transport reference', () => {
    expect(relayShareIdOfOutboxEntry({ transportRefJson: '{"relayShareId":"s1"}' })).toBe('s1');
    expect(relayShareIdOfOutboxEntry({ transportRefJson: '{"relayShareId":" "}' })).toBeNull();
    expect(relayShareIdOfOutboxEntry({ transportRefJson: 'nope' })).toBeNull();
    expect(relayShareIdOfOutboxEntry({ transportRefJson: null })).toBeNull();
  });
});

describe('web share', () => {
  it('is absent in both web views, and says so when asked', async () => {
    expect(isWebShareAvailable()).toBe(false);
    await expect(webShareText('x')).rejects.toThrow('Web Share API is not available.');
  });
});

describe('quick send files', () => {
  const file = (name: string, size: number, lastModified = 1) => ({ name, size, lastModified });
  it.each([
    ['none', [], { ok: false, key: 'send.errors.fileRequired' }],
    ['two of 4 MB', [file('a', 4 * MB), file('b', 4 * MB)], { ok: true }],
    ['three of 4 MB', [file('a', 4 * MB), file('b', 4 * MB), file('c', 4 * MB)], { ok: false, key: 'send.errors.filesTotalTooLarge' }],
    ['one of 6 MB, by name', [file('small', 10), file('big.bin', 6 * MB)], { ok: false, key: 'send.errors.fileTooLarge', params: { fileName: 'big.bin' } }],
    ['exactly 5 MB', [file('edge', 5 * MB)], { ok: true }],
  ])('%s', (_name, files, expected) => expect(checkQuickSendFiles(files)).toEqual(expected));

  it('keeps a list without repeats by name, size and time', () => {
    const list = addPickedFiles([file('a', 1, 1)], [file('a', 1, 1), file('a', 1, 2), file('b', 1, 1)]);
    expect(list).toEqual([file('a', 1, 1), file('a', 1, 2), file('b', 1, 1)]);
  });
});

describe('receive and send hubs', () => {
  it.each([
    [undefined, false, 'qr', null],
    ['qr', false, 'qr', '/receive'],
    ['link', false, 'link', null],
    ['file', false, 'file', null],
    ['sound', false, 'qr', '/receive'],
    ['sound', true, 'sound', null],
    ['nonsense', true, 'qr', '/receive'],
  ] as const)('receive tab %s (sound %s)', (param, sound, tab, redirect) => {
    expect(receiveTabOf(param, sound)).toEqual({ tab, redirect });
  });

  it.each([
    [undefined, 'text', null],
    ['text', 'text', '/send'],
    ['file', 'file', null],
    ['other', 'text', '/send'],
  ] as const)('send tab %s', (param, tab, redirect) => expect(sendTabOf(param)).toEqual({ tab, redirect }));

  it('cuts a prefilled link to 8,192 characters and closes to the right place', () => {
    expect(clampCtxLink('x'.repeat(9000))).toHaveLength(8192);
    expect(hubCloseTarget(true, true)).toBe('/dashboard');
    expect(hubCloseTarget(false, true)).toBe('/unlock');
    expect(hubCloseTarget(false, false)).toBe('/');
  });

  it.each([
    ['given title', 'My title', 'line one\nline two', 'My title'],
    ['first line of a two-line text', '', 'line one\nline two', 'line one'],
    ['first non-blank line', '  ', '\n  \n  second\n', 'second'],
    ['default', '', '   ', 'Quick note'],
    ['cut to 80', 'T'.repeat(100), 'b', 'T'.repeat(80)],
  ])('quick note title: %s', (_name, title, body, expected) => expect(quickNoteTitle(title, body, 'Quick note')).toBe(expected));

  it('checks a quick note body by its UTF-8 size', () => {
    expect(checkQuickNoteBody('  ')).toEqual({ ok: false, key: 'receive.link.bodyRequired' });
    expect(checkQuickNoteBody('a'.repeat(262_144))).toMatchObject({ ok: true });
    expect(checkQuickNoteBody('a'.repeat(262_145))).toEqual({ ok: false, key: 'receive.link.tooLarge' });
    expect(checkQuickNoteBody('é'.repeat(131_073))).toEqual({ ok: false, key: 'receive.link.tooLarge' });
  });

  it.each([
    ['b.obxshare', 'obxshare'],
    ['B.OBXBACKUP', 'obxbackup'],
    ['kit.obxrecovery', 'obxrecovery'],
    ['plan.obxlegacy', 'obxlegacy'],
    ['photo.jpg', 'other'],
    ['obxshare', 'other'],
  ])('file %s is %s', (name, kind) => expect(receiveFileKind(name)).toBe(kind));

  it.each([
    ['unknown', 'ignore'],
    ['issuance_ttl_proof', 'proof'],
    ['pxp_session', 'nearby'],
    ['inbox', 'triage'],
    ['contact', 'triage'],
    ['hosted_share_open', 'triage'],
  ])('payload %s goes to %s', (kind, where) => expect(receivedPayloadRoute(kind)).toBe(where));
});

describe('passphrase image layout', () => {
  const measure = (text: string) => [...text].length * 30;
  it('breaks the secret by character and the hint by word within 624 px', () => {
    const secret = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
    const lines = wrapByCharacter(secret, 624, measure);
    expect(lines.join('')).toBe(secret);
    expect(lines.every((l) => measure(l) <= 624)).toBe(true);
    expect(lines[0]).toHaveLength(20);
    expect(wrapByWord('one two three four', 8 * 30, measure)).toEqual(['one two', 'three', 'four']);
  });

  it('adds up the margins, lines and gaps', () => {
    // One secret line, one hint line: 56 + 56 + 32 + 28 + 32 + 28 + 56.
    expect(layoutPassphraseImage('abc', 'hint', measure, measure).height).toBe(288);
    // No hint: no hint gap.
    expect(layoutPassphraseImage('abc', '', measure, measure).height).toBe(228);
  });
});

describe('sent shares section', async () => {
  const { loadOutbox, outboxRecipientText, fieldMaskOf, fieldMaskLabels, contactNamesByDid } = await import('./outbox');
  const t = (key: string) => `<${key}>`;

  it.each([
    ['a saved contact by its DID', { recipientHint: 'link', recipientDid: 'did:key:zFriend' }, 'Friend'],
    ['a link', { recipientHint: 'link', recipientDid: null }, '<settings.sharing.recipientShareLink>'],
    ['a file', { recipientHint: 'file', recipientDid: null }, '<settings.sharing.recipientShareFile>'],
    ['any other hint', { recipientHint: 'Alice', recipientDid: null }, 'Alice'],
  ])('names the recipient: %s', (_name, entry, text) => {
    expect(outboxRecipientText(entry, (did) => (did === 'did:key:zFriend' ? 'Friend' : null), t)).toBe(text);
  });

  it('names a recipient by the saved contact of its DID, the first of two with one DID', () => {
    const nameOf = contactNamesByDid([
      { primaryDid: null, displayName: 'Pending' },
      { primaryDid: 'did:key:zFriend', displayName: 'Friend' },
      { primaryDid: 'did:key:zFriend', displayName: 'Friend again' },
    ]);
    expect(outboxRecipientText({ recipientHint: null, recipientDid: 'did:key:zFriend' }, nameOf, t)).toBe('Friend');
    expect(outboxRecipientText({ recipientHint: 'file', recipientDid: 'did:key:zStranger' }, nameOf, t)).toBe('<settings.sharing.recipientShareFile>');
  });

  it("labels a mask's fields by the category template, else by the fallback", () => {
    const placements = [
      { type: 'username', label: 'Login' },
      { type: 'password', label: '' },
    ];
    const labelOf = (key: string, templateLabel: string | undefined) => (templateLabel ? templateLabel : `built-in ${key}`);
    expect(fieldMaskLabels(['password', 'username', 'pin'], placements, labelOf)).toEqual(['built-in password', 'Login', 'built-in pin']);
  });

  it('refreshes statuses before it counts and lists, only when asked', async () => {
    const order: string[] = [];
    const api = {
      sync: async (force: boolean) => {
        order.push(`sync:${force}`);
        return { updated: 0, offline: true };
      },
      count: async () => {
        order.push('count');
        return { count: 0, active: 0, expiringSoon: 0 };
      },
      list: async () => {
        order.push('list');
        return [];
      },
    };
    expect((await loadOutbox(api, 'active', 'force')).offline).toBe(true);
    expect(order.slice(0, 1)).toEqual(['sync:true']);
    order.length = 0;
    expect((await loadOutbox(api, 'all', 'no')).offline).toBe(false);
    expect(order.sort()).toEqual(['count', 'list']);
    expect(fieldMaskOf({ fieldMaskJson: '["username",3,"password"]' })).toEqual(['username', 'password']);
    expect(fieldMaskOf({ fieldMaskJson: 'bad' })).toEqual([]);
  });
});

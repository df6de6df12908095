import { describe, expect, it } from 'vitest';
import { originText, parseItemOriginDetail, shareEntryAction } from './provenance';

describe('origin labels', () => {
  it.each([
    ['manual', {}, { key: 'assets.provenance.origin.manual' }],
    ['unknown source', {}, { key: 'assets.provenance.origin.manual' }],
    ['csv_import', { importer: 'Bank export', importBatchId: '0123456789ab' }, { key: 'assets.provenance.origin.csvImport', params: { importer: 'Bank export' }, batch: '01234567' }],
    ['csv_import', {}, { key: 'assets.provenance.origin.csvImport', params: { importer: 'CSV' } }],
    ['inbox_accept', { inboxMessageId: 'm1' }, { key: 'assets.provenance.origin.inboxAccept' }],
    ['share_import', {}, { key: 'assets.provenance.origin.shareImport' }],
    ['duplicate_clone', {}, { key: 'assets.provenance.origin.duplicateClone' }],
  ])('%s %j', (source, detail, expected) => {
    expect(originText(source, detail)).toEqual(expected);
  });

  it.each([
    ['an object', { importer: 'X', batchId: 7, other: 'y' }, { importer: 'X' }],
    ['JSON text', '{"migratedFrom":"note","inboxMessageId":"m"}', { migratedFrom: 'note', inboxMessageId: 'm' }],
    ['broken text', '{', {}],
    ['a list', ['x'], {}],
    ['nothing', null, {}],
  ])('reads the detail of %s', (_name, detail, expected) => {
    expect(parseItemOriginDetail(detail)).toEqual(expected);
  });
});

describe('actions of a sent share', () => {
  const hostedRef = JSON.stringify({ relayShareId: 'r1' });
  it.each([
    ['hosted link with a relay share', { mode: 'hosted_link', disposition: 'active', revokedAt: null, transportRefJson: hostedRef }, true, 'revoke'],
    ['contact share without a relay share', { mode: 'v2v', disposition: 'active', revokedAt: null, transportRefJson: '{"deepLinkId":"d1"}' }, true, null],
    ['contact share with a relay share', { mode: 'v2v', disposition: 'active', revokedAt: null, transportRefJson: hostedRef }, true, 'revoke'],
    ['revoked hosted link', { mode: 'hosted_link', disposition: 'revoked', revokedAt: 5, transportRefJson: hostedRef }, true, null],
    ['burned hosted link', { mode: 'hosted_link', disposition: 'burned', revokedAt: null, transportRefJson: hostedRef }, true, null],
    ['share file', { mode: 'file', disposition: 'created', revokedAt: null, transportRefJson: '{"fileCreatedAt":1}' }, true, 'void'],
    ['voided share file', { mode: 'file', disposition: 'revoked', revokedAt: 9, transportRefJson: null }, true, null],
    ['read-only vault', { mode: 'file', disposition: 'created', revokedAt: null, transportRefJson: null }, false, null],
  ])('%s', (_name, entry, writable, expected) => {
    expect(shareEntryAction(entry, writable)).toBe(expected);
  });
});

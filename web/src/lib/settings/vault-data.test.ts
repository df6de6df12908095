import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  canLoadMoreActivity,
  chosenRetentionDays,
  deleteThisVaultBodyKeys,
  formatStorageBytes,
  readHostStorageAnswer,
  securityLogExportName,
  securityLogExportText,
} from './vault-data';

describe('storage figures', () => {
  it.each([
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1023.6, '1024 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2 - 1, '1024.0 KB'],
    [1024 ** 2, '1.0 MB'],
    [1024 ** 3, '1.00 GB'],
    [5.5 * 1024 ** 3, '5.50 GB'],
  ])('formats %s bytes as %s', (bytes, shown) => {
    expect(formatStorageBytes(bytes)).toBe(shown);
  });

  it.each<[string, unknown, ReturnType<typeof readHostStorageAnswer>]>([
    ['a count with a hint', { usage_bytes: 2048, path_hint: '~/.local/share/obx' }, { usageBytes: 2048, pathHint: '~/.local/share/obx' }],
    ['a count without a hint', { usage_bytes: 0 }, { usageBytes: 0, pathHint: null }],
    ['an empty hint', { usage_bytes: 5, path_hint: '' }, { usageBytes: 5, pathHint: null }],
    ['a negative count', { usage_bytes: -1, path_hint: '~' }, null],
    ['a count as text', { usage_bytes: '2048' }, null],
    ['no count', { path_hint: '~' }, null],
    ['a count that is not finite', { usage_bytes: Number.POSITIVE_INFINITY }, null],
    ['a hint that is not text', { usage_bytes: 1, path_hint: 7 }, null],
    ['no object', 'oops', null],
    ['a list', [1], null],
    ['null', null, null],
  ])('reads %s', (_, answer, read) => {
    expect(readHostStorageAnswer(answer)).toEqual(read);
  });
});

describe('security log', () => {
  afterEach(() => {
    vi.unstubAllEnvs();
  });

  it.each([
    // 15:30 UTC on 1 March is 00:30 on 2 March in Tokyo: the local day names the file.
    ['Asia/Tokyo', Date.UTC(2026, 2, 1, 15, 30), 'obx-security-log-v1-2026-03-02.json'],
    ['UTC', Date.UTC(2026, 2, 1, 15, 30), 'obx-security-log-v1-2026-03-01.json'],
    ['America/New_York', Date.UTC(2026, 0, 1, 3, 0), 'obx-security-log-v1-2025-12-31.json'],
  ])('names the export in %s by the local day', (tz, at, name) => {
    vi.stubEnv('TZ', tz);
    expect(securityLogExportName('v1', new Date(at))).toBe(name);
  });

  it('writes the rows as stored, indented by two spaces', () => {
    const rows = [
      { id: 'b', occurredAt: 2, eventType: 'vault_locked', detailJson: '{"reason":"idle"}', messageKey: 'k', params: {} },
      { id: 'a', occurredAt: 1, eventType: 'password_changed', messageKey: 'k2' },
    ];
    const text = securityLogExportText(rows);
    expect(JSON.parse(text)).toEqual([
      { id: 'b', occurredAt: 2, eventType: 'vault_locked', detailJson: '{"reason":"idle"}' },
      { id: 'a', occurredAt: 1, eventType: 'password_changed' },
    ]);
    expect(text.split('\n')[1]).toBe('  {');
  });

  it.each([
    [0, 0, false],
    [50, 120, true],
    [100, 120, true],
    [120, 120, false],
    [50, 50, false],
  ])('offers more with %i of %i rows: %s', (loaded, total, offered) => {
    expect(canLoadMoreActivity(loaded, total)).toBe(offered);
  });

  it.each<[unknown, number | null]>([
    ['30', 30],
    ['90', 90],
    ['365', 365],
    [365, 365],
    ['45', null],
    ['30.0', null],
    ['', null],
    [undefined, null],
  ])('takes the retention choice %j as %j', (value, days) => {
    expect(chosenRetentionDays(value)).toBe(days);
  });
});

describe('deleting vaults', () => {
  const base = [
    'settings.security.deleteVault.deleteThisBody',
    'settings.security.deleteVault.localOnly',
    'settings.security.deleteVault.cannotUndo',
  ];
  it.each([
    ['no flags', {}, base],
    ['sync on', { syncEnabled: true }, [...base, 'settings.security.deleteVault.syncWarning']],
    [
      'registered with the cloud (sync on or off)',
      { syncEnabled: true, cloudRegistered: true },
      [...base, 'settings.security.deleteVault.cloudWarning'],
    ],
    [
      'the only vault',
      { willReprovisionDefault: true },
      [...base, 'settings.security.deleteVault.reprovisionWarning'],
    ],
  ])('warns for %s', (_, flags, keys) => {
    expect(deleteThisVaultBodyKeys(flags)).toEqual(keys);
  });
});

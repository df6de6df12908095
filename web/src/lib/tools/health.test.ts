import { describe, expect, it } from 'vitest';
import type { HealthFinding } from './engine';
import { filterHealthFindingsByScope, groupHealthFindingsByKind, healthInfoCount, healthWarningCount, topHealthWarnings } from './health';

const finding = (id: string, kind: HealthFinding['findingKind'], category = 'credential'): HealthFinding => ({
  assetItemId: id,
  category,
  title: id,
  findingKind: kind,
  severity: kind === 'weak_password' || kind === 'reused_password' ? 'warning' : 'info',
});

describe('health findings on the screens', () => {
  const findings = [
    finding('a', 'stale_entry', 'note'),
    finding('b', 'empty_password'),
    finding('c', 'weak_password'),
    finding('d', 'stale_entry'),
    finding('e', 'reused_password'),
    finding('f', 'weak_password'),
  ];

  it('scopes: a stale note only among all stale items', () => {
    expect(filterHealthFindingsByScope(findings, 'credentials').map((f) => f.assetItemId)).toEqual(['b', 'c', 'd', 'e', 'f']);
    expect(filterHealthFindingsByScope(findings, 'all_stale').map((f) => f.assetItemId)).toEqual(['a', 'd']);
  });

  it('groups in the order of the kinds and counts by severity', () => {
    expect(groupHealthFindingsByKind(findings, 'credentials').map((g) => [g.kind, g.findings.length])).toEqual([
      ['weak_password', 2],
      ['reused_password', 1],
      ['stale_entry', 1],
      ['empty_password', 1],
    ]);
    expect(healthWarningCount(findings)).toBe(3);
    expect(healthInfoCount(findings)).toBe(3);
    expect(topHealthWarnings(findings, 2).map((f) => f.assetItemId)).toEqual(['c', 'e']);
  });
});

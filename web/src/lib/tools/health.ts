// The readers of the health result the screens share: counts, the first warnings, scopes and groups.
import type { HealthFinding, HealthFindingKind } from './engine';

export const HEALTH_FINDING_KINDS: HealthFindingKind[] = [
  'weak_password',
  'reused_password',
  'missing_url',
  'stale_entry',
  'empty_password',
];

export type HealthScope = 'credentials' | 'all_stale';

export const healthWarningCount = (findings: HealthFinding[]) => findings.filter((f) => f.severity === 'warning').length;
export const healthInfoCount = (findings: HealthFinding[]) => findings.filter((f) => f.severity === 'info').length;
export const topHealthWarnings = (findings: HealthFinding[], n: number) => findings.filter((f) => f.severity === 'warning').slice(0, n);

// `credentials`: everything but the stale records of other categories; `all_stale`: only stale records.
export function filterHealthFindingsByScope(findings: HealthFinding[], scope: HealthScope): HealthFinding[] {
  if (scope === 'all_stale') return findings.filter((f) => f.findingKind === 'stale_entry');
  return findings.filter((f) => f.findingKind !== 'stale_entry' || f.category === 'credential');
}

export function groupHealthFindingsByKind(findings: HealthFinding[], scope: HealthScope) {
  const scoped = filterHealthFindingsByScope(findings, scope);
  return HEALTH_FINDING_KINDS.map((kind) => ({ kind, findings: scoped.filter((f) => f.findingKind === kind) })).filter(
    (group) => group.findings.length > 0,
  );
}

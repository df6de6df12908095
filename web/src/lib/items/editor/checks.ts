// The order in which the editor shows what the engine's checks found: the first blocking check stops
// the save with its message; otherwise the first soft warning asks once ("Save anyway" goes on
// without asking again). The rules themselves are the engine's.

export const BLOCKING_CHECK_ORDER = [
  'bankIban',
  'bankSwiftBic',
  'cryptoMnemonic',
  'ipAddress',
  'port',
  'macAddress',
  'memberId',
  'vin',
] as const;

export const SAVE_WARNING_ORDER = [
  'paymentCardLuhn',
  'financialFieldFormat',
  'medicalFieldFormat',
  'retailFieldFormat',
] as const;

export type SaveWarningKind = (typeof SAVE_WARNING_ORDER)[number];

export interface ItemCheckReport {
  payload: Record<string, unknown>;
  // failing check id -> catalogue key of its message
  blocking: Record<string, string>;
  warnings: string[];
}

export type CheckOutcome =
  | { kind: 'block'; check: string; messageKey: string }
  | { kind: 'warn'; warning: SaveWarningKind }
  | { kind: 'pass' };

export function firstCheckOutcome(report: ItemCheckReport): CheckOutcome {
  for (const check of BLOCKING_CHECK_ORDER) {
    const messageKey = report.blocking[check];
    if (messageKey) return { kind: 'block', check, messageKey };
  }
  // A check the page does not know still blocks (after the known ones), so nothing unchecked is written.
  const unknown = Object.keys(report.blocking).find((check) => !(BLOCKING_CHECK_ORDER as readonly string[]).includes(check));
  if (unknown) return { kind: 'block', check: unknown, messageKey: report.blocking[unknown] };
  for (const warning of SAVE_WARNING_ORDER) if (report.warnings.includes(warning)) return { kind: 'warn', warning };
  return { kind: 'pass' };
}

const WARNING_KEY_PREFIX: Record<SaveWarningKind, string> = {
  paymentCardLuhn: 'assets.form.paymentCard.luhnSheet',
  financialFieldFormat: 'assets.form.financial.formatSheet',
  medicalFieldFormat: 'assets.form.medical.formatSheet',
  retailFieldFormat: 'assets.form.retail.formatSheet',
};

// The warning sheet's catalogue keys.
export function warningSheetKeys(kind: SaveWarningKind): { title: string; body: string; confirm: string; cancel: string } {
  const prefix = WARNING_KEY_PREFIX[kind];
  return { title: `${prefix}.title`, body: `${prefix}.body`, confirm: `${prefix}.saveAnyway`, cancel: 'duplicates.sheet.goBack' };
}

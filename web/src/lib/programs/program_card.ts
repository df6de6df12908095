// What the program card shows for a pass, kept out of the component so it can be checked alone: the
// kind label and status badge keys, the stale line (never on a compact card), the card's proportions
// and its width per surface.

export const PROGRAM_KINDS = ['membership', 'points', 'redemption', 'pass', 'custom'] as const;
export const ISSUANCE_STATUSES = ['active', 'suspended', 'redeemed', 'expired', 'superseded'] as const;

export type ProgramKind = (typeof PROGRAM_KINDS)[number];
export type IssuanceStatus = (typeof ISSUANCE_STATUSES)[number];
export type ProgramCardSurface = 'detail' | 'presentation' | 'print';

export const isProgramKind = (value: unknown): value is ProgramKind =>
  typeof value === 'string' && (PROGRAM_KINDS as readonly string[]).includes(value);
export const isIssuanceStatus = (value: unknown): value is IssuanceStatus =>
  typeof value === 'string' && (ISSUANCE_STATUSES as readonly string[]).includes(value);

export interface ProgramCardInput {
  title: string;
  subtitle?: string | null;
  programKind: string;
  status: string;
  stale?: boolean;
  compact?: boolean;
}

export interface ProgramCardModel {
  title: string;
  subtitle: string | null;
  kindLabelKey: string;
  statusKey: string;
  statusTone: 'success' | 'warning' | 'neutral';
  staleLineKey: string | null;
  aspectRatio: number;
}

export function programCardModel(input: ProgramCardInput): ProgramCardModel {
  const kind = isProgramKind(input.programKind) ? input.programKind : 'membership';
  const status = isIssuanceStatus(input.status) ? input.status : 'active';
  const compact = input.compact === true;
  return {
    title: input.title,
    subtitle: input.subtitle ? input.subtitle : null,
    kindLabelKey: `issuance.form.kinds.${kind}`,
    statusKey: `issuance.list.status.${status}`,
    statusTone: status === 'active' ? 'success' : status === 'suspended' ? 'warning' : 'neutral',
    staleLineKey: input.stale === true && !compact ? 'issuance.wallet.staleBadge' : null,
    aspectRatio: compact ? 2.4 : 1.586,
  };
}

export function programCardWidthClass(surface?: ProgramCardSurface | string): string {
  if (surface === 'presentation') return 'max-w-[42rem]';
  if (surface === 'print') return 'max-w-[36rem]';
  return 'max-w-[28rem]';
}

// The program_card display profile's renderer inputs from the record: slot values first, then the
// payload's programKind and status when they are known values.
export function programCardFromDisplay(
  slotValues: Record<string, string>,
  payload: Record<string, unknown>,
  itemTitle: string,
  surface: ProgramCardSurface,
): ProgramCardInput {
  const pick = (slot: string): unknown => slotValues[slot] ?? payload[slot];
  return {
    title: slotValues.title || itemTitle,
    subtitle: slotValues.subtitle || null,
    programKind: isProgramKind(pick('programKind')) ? (pick('programKind') as string) : 'membership',
    status: isIssuanceStatus(pick('status')) ? (pick('status') as string) : 'active',
    compact: surface !== 'detail',
  };
}

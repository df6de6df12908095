// The holder wallet as the screens read it: the passes this vault holds, each an asset item bound to
// an issuance. The screens (the assets detail pane, the holder view, holder titles) ask through
// these functions only. This vault keeps no issuances yet, so no item is a held pass and every
// lookup answers none; the wallet's service fills them in without the screens changing.

export interface HolderWalletEntry {
  issuanceId: string;
  programKind: string;
  externalRef: string | null;
  status: string;
  lastUpdatedAt: number;
  walletLastSyncedAt: number | null;
  assetItemId: string;
  contactId: string;
  bindingId: string;
  holderDisplayAlias: string | null;
  holderFields: Record<string, unknown>;
  comment: { id: string; text: string } | null;
  stale: boolean;
}

export async function getHolderRecordForItem(_assetItemId: string): Promise<HolderWalletEntry | null> {
  return null;
}

export async function getHolderRecordForIssuance(_issuanceId: string): Promise<HolderWalletEntry | null> {
  return null;
}

// The display title of the loaded record of that item, or null.
export function findHolderRecordForItem(_assetItemId: string): string | null {
  return null;
}

// The trimmed alias, else the trimmed external reference, else the kind with a capital first letter.
export function holderWalletDisplayTitle(entry: Pick<HolderWalletEntry, 'holderDisplayAlias' | 'externalRef' | 'programKind'>): string {
  const alias = entry.holderDisplayAlias?.trim();
  if (alias) return alias;
  const ref = entry.externalRef?.trim();
  if (ref) return ref;
  return entry.programKind.charAt(0).toUpperCase() + entry.programKind.slice(1);
}

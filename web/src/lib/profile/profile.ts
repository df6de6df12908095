// The contact profile's side of the engine: the vault owner's profile (shared with chosen contacts),
// the passes whose claims it may carry, and one contact's grant and received profile.
import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export const PROFILE_FIELD_KEYS = ['displayName', 'bio', 'role', 'organization'] as const;
export type ProfileFieldKey = (typeof PROFILE_FIELD_KEYS)[number];
// Field lengths in UTF-16 code units, as the engine cuts them.
export const PROFILE_FIELD_MAX: Readonly<Record<ProfileFieldKey, number>> = {
  displayName: 100,
  bio: 280,
  role: 100,
  organization: 100,
};
export const DAY_MS = 86_400_000;
export const STALE_WINDOW_MS = 3 * DAY_MS;

export type ClaimChoice = { issuanceId: string; claimKey: string };
export type ProfileData = Partial<Record<ProfileFieldKey, string>> & { issuanceClaims?: ClaimChoice[] };
export type LoadedProfile = { payload: ProfileData; fieldVersion: number };
export type ClaimOption = {
  issuanceId: string;
  programKind: string;
  title: string;
  status: string;
  fields: { claimKey: string; label: string; value: string }[];
};
export type ProfileGrant = {
  id: string;
  contactId: string;
  fieldKeys: ProfileFieldKey[];
  issuanceIds: string[];
  validUntil: number | null;
  revokedAt: number | null;
  lastPushedAt: number | null;
  lastPushFieldVersion: number | null;
  needsPush?: boolean;
};
export type IssuanceClaim = { issuanceId: string; programKind: string; claimKey: string; claimValue: string };
export type ViewSnapshot = {
  view: { id: string; contactId: string; fieldVersion: number; expiresAt: number | null };
  payload: { fields: Partial<Record<ProfileFieldKey, string>>; issuanceClaims: IssuanceClaim[] };
  isStale: boolean;
};
export type ContactProfile = { grant: ProfileGrant | null; view: ViewSnapshot | null; fieldVersion: number };
export type ProfileSent = { grant: ProfileGrant; deepLinkUrl: string; deliveredViaRelay: boolean };

export type ExpiryChoice = 'never' | '30d' | '1y';
// The grant's expiry for a choice, from `now`.
export function expiryFor(choice: ExpiryChoice, now: number): number | null {
  if (choice === '30d') return now + 30 * DAY_MS;
  if (choice === '1y') return now + 365 * DAY_MS;
  return null;
}
// Whether a grant's access ends within 3 days.
export const expiresSoon = (validUntil: number | null, now: number) =>
  validUntil !== null && validUntil - now <= STALE_WINDOW_MS;

export function hasClaim(claims: ClaimChoice[], issuanceId: string, claimKey: string): boolean {
  return claims.some((c) => c.issuanceId === issuanceId && c.claimKey === claimKey);
}
export function toggleClaim(claims: ClaimChoice[], issuanceId: string, claimKey: string): ClaimChoice[] {
  return hasClaim(claims, issuanceId, claimKey)
    ? claims.filter((c) => !(c.issuanceId === issuanceId && c.claimKey === claimKey))
    : [...claims, { issuanceId, claimKey }];
}

export const profileApi = {
  load: () => invoke<LoadedProfile>(COMMANDS.profileLoad),
  save: (data: ProfileData) => invoke<{ fieldVersion: number }>(COMMANDS.profileSave, data),
  claimOptions: () => invoke<ClaimOption[]>(COMMANDS.profileListClaimOptions),
  contact: (contactId: string) => invoke<ContactProfile>(COMMANDS.profileGetContactProfile, { contactId }),
  createGrant: (input: { contactId: string; fieldKeys: string[]; issuanceIds: string[]; validUntil: number | null }) =>
    invoke<ProfileSent>(COMMANDS.profileCreateGrant, {
      contactId: input.contactId,
      fieldKeys: input.fieldKeys,
      issuanceIds: input.issuanceIds,
      ...(input.validUntil === null ? {} : { validUntil: input.validUntil }),
    }),
  push: (grantId: string) => invoke<ProfileSent>(COMMANDS.profilePush, { grantId }),
  revoke: (grantId: string) => invoke<ProfileSent>(COMMANDS.profileRevokeGrant, { grantId }),
};

// The executor's side of the digital legacy: reading a ".obxlegacy" file, opening it with its
// passphrase and importing its records, and fetching a copy the legacy relay released. The engine
// does the reading, the checks and the cryptography; the page keeps only the file's text.
import { invoke } from '$lib/bridge';
import { errorCodeOf, errorMessageOf } from '$lib/errors';
import { formatDateTime, t } from '$lib/i18n';
import { categoryLabel } from '$lib/assets/detail/templates';
import { categoryLabelKey } from '$lib/tools/engine';
import { COMMANDS } from '$lib/vault/engine';
import type { CategoryTemplate } from '$lib/items/fields/engine';

export interface LegacyFileSummary {
  releaseNotBeforeAt: number;
  createdAt: number;
  releaseDue: boolean;
}

export interface LegacySnapshot {
  category: string;
  title: string;
  fields: { key: string; value: string }[];
  // The snapshot as a record payload, and its category's template (null when unknown here).
  payload: Record<string, unknown>;
  template: CategoryTemplate | null;
}

export interface OpenedLegacyPackage {
  createdAt: number;
  senderKeyDid: string | null;
  itemSnapshots: LegacySnapshot[];
}

export interface ImportedLegacyItem {
  id: string;
  title: string;
}

export type FetchedLegacyPlan = { fileText: string } | { locked: { releaseNotBeforeAt?: unknown } };

export const readLegacyFile = (path: string) => invoke<{ fileText: string }>(COMMANDS.readLegacyFile, { path });
export const parseLegacyFile = (fileText: string) => invoke<LegacyFileSummary>(COMMANDS.parseLegacyFile, { fileText });
// `refuseMasterPassword`: the engine refuses the unlocked vault's master password as the passphrase.
export const openLegacyFile = (fileText: string, passphrase: string, refuseMasterPassword = false) =>
  invoke<OpenedLegacyPackage>(COMMANDS.openLegacyFile, { fileText, passphrase, ...(refuseMasterPassword ? { refuseMasterPassword } : {}) });
export const importLegacyFile = (fileText: string, passphrase: string) =>
  invoke<ImportedLegacyItem[]>(COMMANDS.importLegacyFile, { fileText, passphrase });
export const fetchReleasedLegacyPlan = (planId: string) =>
  invoke<FetchedLegacyPlan>(COMMANDS.fetchReleasedLegacyPlan, { planId });

// A release date as the interface language writes it in full (month name, day and year).
export function legacyLongDate(ms: number, locale?: Parameters<typeof formatDateTime>[2]): string {
  return formatDateTime(ms, { year: 'numeric', month: 'long', day: 'numeric' }, locale);
}

// The failure's own text, else the screen's fallback.
export function legacyFailureText(thrown: unknown, fallback: string): string {
  return errorMessageOf(thrown) || fallback;
}

// Whether the engine refused a legacy passphrase that is the vault's master password.
export function isPassphraseMasterRefusal(thrown: unknown): boolean {
  return errorCodeOf(thrown) === 'legacy_passphrase_is_master';
}

// A snapshot's category as the records name it: a built-in category's catalogue label, else the
// unlocked vault's template label, else the slug (no vault is needed to open a package).
export function legacyCategoryLabel(slug: string): string {
  const key = categoryLabelKey(slug);
  return key ? t(key) : categoryLabel(slug);
}

// Whether a failure is the engine's "not yet released" refusal (the page words it with the date).
export function isNotYetReleased(thrown: unknown): boolean {
  return errorCodeOf(thrown) === 'legacy_not_yet_released';
}

// Where the vault goes after an import: the one record selected, else the list.
export function afterImportRoute(items: ImportedLegacyItem[]): string {
  return items.length === 1 ? `/assets?selected=${encodeURIComponent(items[0].id)}` : '/assets';
}

// The text of a file's bytes (UTF-8; a byte order mark is dropped).
export function legacyFileTextOf(bytes: Uint8Array): string {
  return new TextDecoder('utf-8').decode(bytes).replace(/^\uFEFF/, '');
}

// Opening as both executor pages do: the package, or the line to show (the release refusal worded
// with its date, else the failure's own text or the screen's fallback).
export async function openLegacyFileForScreen(
  fileText: string,
  passphrase: string,
  releaseNotBeforeAt: number,
  refuseMasterPassword = false,
): Promise<{ opened: OpenedLegacyPackage } | { error: string }> {
  try {
    return { opened: await openLegacyFile(fileText, passphrase, refuseMasterPassword) };
  } catch (thrown) {
    return {
      error: isNotYetReleased(thrown)
        ? t('legacy.import.notYetReleased', { date: legacyLongDate(releaseNotBeforeAt) })
        : isPassphraseMasterRefusal(thrown)
          ? t('legacy.wizard.errorPassphraseMaster')
          : legacyFailureText(thrown, t('legacy.import.decryptFailed')),
    };
  }
}

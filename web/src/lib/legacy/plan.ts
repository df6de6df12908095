// The owner's side of the digital legacy: the plan commands and the wizard's rules (steps, the field
// masks of chosen items, the passphrase check). The engine keeps the plan and does every check that
// matters; these rules only decide what the wizard shows and when it may go on.
import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export type LegacyPlanStatus = 'draft' | 'active' | 'paused' | 'revoked' | 'released';
export type LegacyDeliveryMode = 'file' | 'relay_gated' | 'v2v_gated';

export interface LegacyItemSelection {
  assetItemIds: string[];
  fieldMasks?: Record<string, string[]>;
}

export interface LegacyPlan {
  id: string;
  status: LegacyPlanStatus;
  contactId: string;
  deliveryMode: LegacyDeliveryMode;
  inactivityThresholdDays: number;
  lastHeartbeatAt: number;
  releaseNotBeforeAt: number;
  itemSelection: LegacyItemSelection;
  packageBuiltAt: number | null;
  legacyPassphraseHint: string | null;
  relayShareId: string | null;
}

export const LEGACY_THRESHOLD_DAYS = [90, 180, 365, 730] as const;
export const WIZARD_STEPS = ['intro', 'contact', 'items', 'threshold', 'passphrase', 'delivery', 'review'] as const;
export type WizardStep = (typeof WIZARD_STEPS)[number];

export const getLegacyPlan = () => invoke<LegacyPlan | null>(COMMANDS.getLegacyPlan);
export const createLegacyPlan = (args: { contactId: string; deliveryMode: LegacyDeliveryMode; inactivityThresholdDays: number; legacyPassphraseHint?: string }) =>
  invoke<LegacyPlan>(COMMANDS.createLegacyPlan, args);
export const updateLegacyPlanSettings = (args: {
  planId: string;
  contactId?: string;
  deliveryMode?: LegacyDeliveryMode;
  legacyPassphraseHint?: string;
}) => invoke<LegacyPlan>(COMMANDS.updateLegacyPlanSettings, args);
export const setLegacyPlanItems = (planId: string, selection: LegacyItemSelection) =>
  invoke<LegacyPlan>(COMMANDS.setLegacyPlanItems, { planId, selection });
export const setLegacyPlanThreshold = (planId: string, days: number) => invoke<LegacyPlan>(COMMANDS.setLegacyPlanThreshold, { planId, days });
export const buildLegacyPackage = (planId: string, passphrase: string, download: boolean) =>
  invoke<{ plan: LegacyPlan; fileText: string; fileName: string }>(COMMANDS.buildLegacyPackage, { planId, passphrase, download });
export const activateLegacyPlan = (planId: string, fileText?: string) =>
  invoke<LegacyPlan>(COMMANDS.activateLegacyPlan, fileText ? { planId, fileText } : { planId });
export const pauseLegacyPlan = (planId: string) => invoke<LegacyPlan>(COMMANDS.pauseLegacyPlan, { planId });
export const resumeLegacyPlan = (planId: string) => invoke<LegacyPlan>(COMMANDS.resumeLegacyPlan, { planId });
export const revokeLegacyPlan = (planId: string) => invoke<LegacyPlan>(COMMANDS.revokeLegacyPlan, { planId });
export const buildLegacyInstructions = (origin: string) =>
  invoke<{ text: string; fileName: string }>(COMMANDS.buildLegacyInstructions, { origin });
export const categoryShareFields = (category: string) =>
  invoke<{ fieldKeys: string[]; defaultMask: string[] }>(COMMANDS.categoryShareFields, { category });
export const generateSharePassphrase = (kind: 'passphrase' | 'oob') =>
  invoke<{ secret: string }>(COMMANDS.generateSharePassphrase, { kind }).then((answer) => answer.secret);
export const checkSharePassphrase = (passphrase: string, kind: 'passphrase' | 'oob') =>
  invoke<{ lengthValid: boolean; minLength: number; matchesMasterPassword: boolean }>(COMMANDS.checkSharePassphrase, { passphrase, kind });

// Where the wizard opens: the passphrase to rebuild, a draft where it left off, else the start.
export function initialWizardStep(plan: LegacyPlan | null, rebuild: boolean): WizardStep {
  if (rebuild) return 'passphrase';
  if (plan?.status === 'draft') return plan.itemSelection.assetItemIds.length > 0 ? 'threshold' : 'contact';
  return 'intro';
}

export function nextStep(step: WizardStep): WizardStep {
  return WIZARD_STEPS[Math.min(WIZARD_STEPS.indexOf(step) + 1, WIZARD_STEPS.length - 1)];
}

export function previousStep(step: WizardStep): WizardStep {
  return WIZARD_STEPS[Math.max(WIZARD_STEPS.indexOf(step) - 1, 0)];
}

// Choosing an item appends it; every chosen item without a mask gets its default; masks of items no
// longer chosen are dropped. Un-choosing removes the item and its mask.
export function toggleChosenItem(
  chosen: string[],
  masks: Record<string, string[]>,
  itemId: string,
  defaultMask: (itemId: string) => string[],
): { chosen: string[]; masks: Record<string, string[]> } {
  const next = chosen.includes(itemId) ? chosen.filter((id) => id !== itemId) : [...chosen, itemId];
  const nextMasks: Record<string, string[]> = {};
  for (const id of next) nextMasks[id] = masks[id] ?? defaultMask(id);
  return { chosen: next, masks: nextMasks };
}

// Ticking a field appends it; unticking removes it unless it is the mask's last field.
export function toggleMaskField(mask: string[], field: string): string[] {
  if (!mask.includes(field)) return [...mask, field];
  return mask.length > 1 ? mask.filter((key) => key !== field) : mask;
}

// A contact takes vault inbox delivery with a remote Key DID or a primary DID that is a Key DID.
export function canTakeInboxDelivery(contact: { remoteKeyDid?: string | null; primaryDid?: string | null }): boolean {
  return Boolean(contact.remoteKeyDid) || (contact.primaryDid ?? '').startsWith('did:key:');
}

// The share secret kind of the wizard's choice: "passphrase" is the strong kind (at least 12
// characters), "oob" the easy-to-share one (at least 6).
export function passphraseKind(strong: boolean): 'passphrase' | 'oob' {
  return strong ? 'passphrase' : 'oob';
}

export type PassphraseProblem = { key: string; params?: Record<string, number> } | null;

// The wizard's passphrase rule: the kind's length, the confirmation, never the master password.
export function passphraseProblem(
  passphrase: string,
  confirmation: string,
  check: { lengthValid: boolean; minLength: number; matchesMasterPassword: boolean },
): PassphraseProblem {
  if (!check.lengthValid) return { key: 'legacy.wizard.errorPassphraseMin', params: { min: check.minLength } };
  if (passphrase !== confirmation) return { key: 'legacy.wizard.errorPassphraseMatch' };
  if (check.matchesMasterPassword) return { key: 'legacy.wizard.errorPassphraseMaster' };
  return null;
}

export function deliveryTitleKey(mode: LegacyDeliveryMode): string {
  if (mode === 'file') return 'legacy.wizard.deliveryFileTitle';
  return mode === 'v2v_gated' ? 'legacy.wizard.deliveryInboxTitle' : 'legacy.wizard.deliveryCloudTitle';
}

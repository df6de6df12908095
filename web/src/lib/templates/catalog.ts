// The record model's catalogues as the engine embeds them: field types, option lists, display
// profiles, the core and official template packs and the BIP39 English word list. They are the
// files of src/core/templates/data (alias $templateData), imported here so that no screen keeps a
// copy of its own.
import fieldTypesData from '$templateData/field_types.json';
import optionListsData from '$templateData/option_lists.json';
import displayProfilesData from '$templateData/display_profiles.json';
import templatePacksData from '$templateData/template_packs.json';
import bip39Text from '$templateData/bip39_english.txt?raw';

export interface FieldRegistryPayloadRow {
  fieldIndex: number;
  fieldTypeId: string;
  packId: string;
  registryVersionIntroduced: number;
}

export interface FieldTypeDefinition {
  id: string;
  editor: string;
  dataKind: 'scalar' | 'object' | 'blobRef';
  storageTarget: string;
  alwaysRequired?: boolean;
  registryGroup: string;
  defaultLabelKey?: string;
  optionsRef?: string;
  normalize?: string[];
  capabilities?: Record<string, unknown>;
  [member: string]: unknown;
}

export interface TemplatePlacement {
  type: string;
  label: string;
  required?: boolean;
  placeholder?: string;
  passwordGenerator?: boolean;
  share?: { defaultInclude?: boolean; hardBlocked?: boolean };
  display?: { masked?: boolean };
  [member: string]: unknown;
}

export interface DisplayBinding {
  slot: string;
  field: string;
  companionField?: string;
}

export interface PackCategory {
  slug: string;
  label: string;
  description?: string;
  fields: TemplatePlacement[];
  payloadSchemaVersion?: number;
  displayProfile?: string;
  displayBindings?: DisplayBinding[];
}

export interface TemplatePackManifest {
  packId: string;
  displayName: string;
  version: string;
  publisher: string;
  templateProtocol: number;
  categories: PackCategory[];
}

export interface OfficialTemplatePack {
  packId: string;
  displayName: string;
  version: string;
  publisher: string;
  rolloutPriority: number;
  recommended?: boolean;
  settingsSection?: 'infrastructure' | 'financial' | 'medical' | 'automotive' | 'retail';
  manifest: TemplatePackManifest;
}

export interface DisplayProfileSlot {
  id: string;
  allowedFieldTypes?: string[];
  role: 'title' | 'primarySecret' | 'secondaryLine' | 'date' | 'brand' | 'image';
  required?: boolean;
}

export interface DisplayProfile {
  id: string;
  defaultLabelKey: string;
  surfaces: string[];
  aspectRatio?: number;
  slots: DisplayProfileSlot[];
  overflow: 'below';
}

const definitions = fieldTypesData.definitions as FieldTypeDefinition[];
const definitionsById = new Map(definitions.map((definition) => [definition.id, definition]));

export const fieldTypeDefinitions: readonly FieldTypeDefinition[] = definitions;

export function fieldTypeById(id: string): FieldTypeDefinition | undefined {
  return definitionsById.get(id);
}

// Every payload row of every field data pack, in index order.
export const payloadFieldRows: readonly FieldRegistryPayloadRow[] = (
  fieldTypesData.manifests as { payloadRows: FieldRegistryPayloadRow[] }[]
)
  .flatMap((manifest) => manifest.payloadRows)
  .sort((a, b) => a.fieldIndex - b.fieldIndex);

export const optionLists: Readonly<Record<string, readonly string[]>> = optionListsData;

export function fieldOptionList(optionsRef: string): readonly string[] | undefined {
  return Object.hasOwn(optionLists, optionsRef) ? optionLists[optionsRef] : undefined;
}

export const displayProfiles = displayProfilesData as DisplayProfile[];

export const coreTemplatePack = templatePacksData.core as TemplatePackManifest;

// In rollout priority order, as the settings screens list them.
export const officialTemplatePacks: readonly OfficialTemplatePack[] = [
  ...(templatePacksData.official as OfficialTemplatePack[]),
].sort((a, b) => a.rolloutPriority - b.rolloutPriority);

export const bip39EnglishWords: readonly string[] = bip39Text.split('\n').filter((word) => word.length > 0);

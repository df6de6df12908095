// What a runtime field editor receives from the form it sits in: the field, the record's current
// values, the ways to change them, and the form's reveal, copy and otpauth state.

import type { FieldTypeDefinition, TemplatePlacement } from '$lib/templates/catalog';
import type { CategoryTemplate, Payload } from './engine';

export interface FieldEditorContext {
  readonly placement: TemplatePlacement;
  readonly typeDef: FieldTypeDefinition;
  readonly template: CategoryTemplate;
  readonly fieldId: string;
  readonly label: string;
  readonly readonly: boolean;
  readonly isExtension: boolean;
  readonly assetItemId: string | null;
  readonly payload: Payload;
  readonly extraFieldTypes: readonly string[];
  readString(fieldTypeId: string): string;
  readObject(fieldTypeId: string): Record<string, string>;
  setString(fieldTypeId: string, text: string): void;
  setObject(fieldTypeId: string, value: Record<string, string>): void;
  setPayload(payload: Payload): void;
  setExtraFieldTypes(list: string[]): void;
  removeExtensionField(fieldTypeId: string): void;
  copyField(value: string, label: string): void;
  readonly masked: boolean;
  isFieldRevealed(fieldTypeId: string): boolean;
  revealSecretField(fieldTypeId: string): void;
  readonly detailSecretRevealMs: number;
  readonly otpauthPaste: string;
  readonly otpauthError: string | null;
  setOtpauthPaste(text: string): void;
  clearOtpauthError(): void;
  applyOtpauthPaste(placement: TemplatePlacement): Promise<void>;
}

// What the record forms take besides their template or category: the record's values (each change
// reported at once through the callbacks and the bindings) and the mode.
export interface ItemFieldsInputs {
  // The stored record, when there is one (photos need it).
  assetItemId?: string | null;
  title?: string;
  payload?: Payload;
  extraFieldTypes?: string[];
  readonly?: boolean;
  // A read-only note body without the preview/raw switch.
  noteBodyPreviewOnly?: boolean;
  onTitleChange?: (title: string) => void;
  onPayloadChange?: (payload: Payload) => void;
  onExtraFieldTypesChange?: (list: string[]) => void;
}

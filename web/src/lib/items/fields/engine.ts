// The engine's field rules and one-time password steps as the field forms call them. The engine
// decides every check, normalisation, mask and generated value; the forms only show the answers.

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import type { TemplatePlacement } from '$lib/templates/catalog';

export type Payload = Record<string, unknown>;

// A category template as the engine stores and answers it.
export interface CategoryTemplate {
  slug: string;
  label: string;
  description?: string;
  enabled?: boolean;
  fields: TemplatePlacement[];
  [member: string]: unknown;
}

export interface FieldLayoutRow {
  placement: TemplatePlacement;
  // The field is not part of the template: the user added it to this record.
  extension: boolean;
}

export interface FieldLayout {
  placements: FieldLayoutRow[];
  addableExtraFieldTypes: string[];
}

export interface FieldValidation {
  ok: boolean;
  severity?: 'error' | 'warn';
  messageKey?: string;
}

export interface TotpCode {
  code: string;
  secondsRemaining: number;
  counter: number;
}

export interface TotpSettings {
  period: number;
  digits: number;
  custom: boolean;
}

export const resolveCategoryTemplate = (slug: string) => invoke<CategoryTemplate | null>(COMMANDS.resolveCategoryTemplate, { slug });

export const emptyPayloadForCategory = (slug: string) => invoke<Payload>(COMMANDS.emptyPayloadForCategory, { slug });

export const itemFieldLayout = (template: CategoryTemplate, extraFieldTypes: readonly string[]) =>
  invoke<FieldLayout>(COMMANDS.itemFieldLayout, { template, extraFieldTypes: [...extraFieldTypes] });

export const addExtraFieldType = (template: CategoryTemplate, extraFieldTypes: readonly string[], fieldType: string) =>
  invoke<string[]>(COMMANDS.addExtraFieldType, { template, extraFieldTypes: [...extraFieldTypes], fieldType });

export const validateFieldValue = (fieldType: string, value: string) =>
  invoke<FieldValidation>(COMMANDS.validateFieldValue, { fieldType, value });

export const formatReadonlySecretDisplay = (fieldType: string, value: string, revealed: boolean) =>
  invoke<string>(COMMANDS.formatReadonlySecretDisplay, { fieldType, value, revealed });

export const generateFieldPassword = (length: number) => invoke<string>(COMMANDS.generateFieldPassword, { length });

export const applyOtpauthPaste = (payload: Payload, extraFieldTypes: readonly string[], fieldType: string, url: string) =>
  invoke<{ payload: Payload; extraFieldTypes: string[] }>(COMMANDS.applyOtpauthPaste, {
    payload,
    extraFieldTypes: [...extraFieldTypes],
    fieldType,
    url,
  });

export const readTotpSettings = (payload: Payload) => invoke<TotpSettings>(COMMANDS.readTotpSettings, { payload });

export const generateTotpFromBase32 = (secret: string, period: number, digits: number) =>
  invoke<TotpCode>(COMMANDS.generateTotpFromBase32, { secret, period, digits });

// A stored authenticator's code: the secret stays in the engine.
export const getItemTotpCode = (id: string) => invoke<TotpCode>(COMMANDS.getItemTotpCode, { id });

export const replaceFieldAttachment = (assetItemId: string, fieldTypeId: string, file: { fileName: string; mimeType: string; dataBase64: string }) =>
  invoke<{ id: string }>(COMMANDS.replaceFieldAttachment, { assetItemId, fieldTypeId, ...file });

export const removeBlobFieldAttachment = (
  assetItemId: string,
  fieldTypeId: string,
  options: { removeExtension?: boolean; attachmentId?: string } = {},
) => invoke<{ removedExtension: boolean }>(COMMANDS.removeBlobFieldAttachment, { assetItemId, fieldTypeId, ...options });

export const readAttachment = (attachmentId: string) =>
  invoke<{ fileName: string; mimeType: string; sizeBytes: number; dataBase64: string }>(COMMANDS.readAttachment, { attachmentId });

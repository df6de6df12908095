// The presentation dialog's engine commands.
import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import type { PresentationChoice } from './presentation_state';

export type PresentationPayload = Record<string, unknown>;
export type PresentationCopyMode = 'redacted' | 'allVisible' | 'json' | 'qr';

export const getPresentationFields = (category: string, extraFieldTypes: string[]) =>
  invoke<{ choices: PresentationChoice[]; defaultMask: string[] }>(COMMANDS.getPresentationFields, { category, extraFieldTypes });
export const readPresentationMask = (assetItemId: string) => invoke<string[] | null>(COMMANDS.readPresentationMask, { assetItemId });
export const savePresentationMask = (assetItemId: string, fieldIds: string[]) =>
  invoke<null>(COMMANDS.savePresentationMask, { assetItemId, fieldIds });
export const deletePresentationMask = (assetItemId: string) => invoke<null>(COMMANDS.deletePresentationMask, { assetItemId });
export const presentationFieldValues = (payload: PresentationPayload, fieldIds: string[], revealedFieldIds: string[]) =>
  invoke<{ shown: Record<string, string>; masked: Record<string, string> }>(COMMANDS.presentationFieldValues, {
    payload,
    fieldIds,
    revealedFieldIds,
  });
export const presentationText = (args: {
  mode: PresentationCopyMode;
  category: string;
  title: string;
  payload: PresentationPayload;
  fieldIds: string[];
  labels: Record<string, string>;
}) => invoke<{ text: string; clearAfterMs: number; messageKey: string | null }>(COMMANDS.presentationText, args);

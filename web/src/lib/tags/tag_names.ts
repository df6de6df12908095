// The page checks a tag name the way the engine does, so a bad name shows its text under the input
// and is never sent.

export const MAX_TAG_NAME_CODE_POINTS = 64;
const ALLOWED = /^[\p{L}\p{N} _-]*$/u;

export function validateTagName(name: string): string | null {
  const trimmed = name.trim();
  if (!trimmed) return 'tags.error.empty';
  if ([...trimmed].length > MAX_TAG_NAME_CODE_POINTS) return 'tags.error.tooLong';
  if (!ALLOWED.test(trimmed)) return 'tags.error.invalidChars';
  return null;
}

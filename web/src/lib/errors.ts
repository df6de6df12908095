// The page's one view of a failure: {code, message}, as the engine sends it. The bridge hands every
// rejection over in this shape; screens decide by the code (never by the message, which may be in any
// language or reworded) and show either the catalogue text of a known code or the message itself.

export interface EngineError {
  // Stable snake_case code; null where the failure has none (the bridge's own refusals, argument
  // errors and other failures that no screen tells apart).
  code: string | null;
  message: string;
}

const FALLBACK_MESSAGE = 'Something went wrong.';

// The catalogue key the screens show for each code they word themselves. Codes not listed show the
// engine's own message (already in the page's language where the engine has a text for it).
const CATALOGUE_KEYS: Readonly<Record<string, string>> = {
  incorrect_password: 'common.auth.incorrectPassword',
  recovery_share_required: 'entry.error.recoveryShareRequired',
  disk_io_error: 'home.provision.diskIoError',
  cannot_open: 'home.provision.diskIoError',
  secure_storage_unavailable: 'home.provision.keyringMissing',
};

function describe(value: unknown): string {
  try {
    return JSON.stringify(value) ?? FALLBACK_MESSAGE;
  } catch {
    return FALLBACK_MESSAGE;
  }
}

// Values made from a bare text (a bridge refusal, an argument error, a transport failure): those are
// never a text for the user.
const bareTexts = new WeakSet<object>();

// Any thrown or rejected value as {code, message}: an error value of the engine keeps both; a bare
// text (a refusal of the bridge, a transport failure) has no code.
export function toEngineError(thrown: unknown): EngineError {
  if (typeof thrown === 'string') {
    const bare = { code: null, message: thrown || FALLBACK_MESSAGE };
    bareTexts.add(bare);
    return bare;
  }
  if (thrown && typeof thrown === 'object' && !bareTexts.has(thrown)) {
    const { code, message } = thrown as { code?: unknown; message?: unknown };
    const text = typeof message === 'string' && message.trim() ? message : describe(thrown);
    const read = { code: typeof code === 'string' && code ? code : null, message: text };
    if (thrown instanceof Error) bareTexts.add(read);
    return read;
  }
  if (thrown && typeof thrown === 'object') return thrown as EngineError;
  const none = { code: null, message: FALLBACK_MESSAGE };
  bareTexts.add(none);
  return none;
}

// An engine command's failure (an error value the engine sent), as opposed to anything else a call
// can throw.
function isEngineError(thrown: unknown): boolean {
  return (
    thrown !== null &&
    typeof thrown === 'object' &&
    !(thrown instanceof Error) &&
    !bareTexts.has(thrown) &&
    typeof (thrown as { message?: unknown }).message === 'string'
  );
}

export function errorMessageOf(thrown: unknown): string {
  return toEngineError(thrown).message;
}

export function errorCodeOf(thrown: unknown): string | null {
  return toEngineError(thrown).code;
}

// Catalogue key of a failure the screens word themselves; null: show the engine's own text. Anything
// that is not an engine error (a raw command refusal, a lost connection) reads as the generic text.
export function errorKeyOf(thrown: unknown): string | null {
  const code = errorCodeOf(thrown);
  if (code !== null && Object.hasOwn(CATALOGUE_KEYS, code)) return CATALOGUE_KEYS[code];
  return isEngineError(thrown) ? null : 'common.error.generic';
}

// The line a screen shows for a failure: never a raw command error.
export function failureTextOf(thrown: unknown, translate: (key: string) => string): string {
  const key = errorKeyOf(thrown);
  return key ? translate(key) : errorMessageOf(thrown);
}

export function isIncorrectPassword(thrown: unknown): boolean {
  return errorCodeOf(thrown) === 'incorrect_password';
}

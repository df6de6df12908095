import { describe, expect, it } from 'vitest';
import { errorCodeOf, errorKeyOf, errorMessageOf, failureTextOf, isIncorrectPassword, toEngineError } from './errors';

describe('toEngineError', () => {
  it.each([
    ['an engine error value', { code: 'vault_locked', message: 'Locked.' }, { code: 'vault_locked', message: 'Locked.' }],
    ['an error value without a code', { code: null, message: 'engine text' }, { code: null, message: 'engine text' }],
    ['a bridge refusal text', 'Command x not found', { code: null, message: 'Command x not found' }],
    ['a thrown Error', new Error('boom'), { code: null, message: 'boom' }],
    ['an empty code', { code: '', message: 'm' }, { code: null, message: 'm' }],
    ['a blank message', { code: 'c', message: '  ' }, { code: 'c', message: '{"code":"c","message":"  "}' }],
    ['an empty text', '', { code: null, message: 'Something went wrong.' }],
    ['nothing', undefined, { code: null, message: 'Something went wrong.' }],
  ])('reads %s', (_name, thrown, expected) => {
    expect(toEngineError(thrown)).toEqual(expected);
    expect(errorMessageOf(thrown)).toBe(expected.message);
    expect(errorCodeOf(thrown)).toBe(expected.code);
  });
});

describe('errorKeyOf', () => {
  // The code decides; the same code under any wording (or language) gives the same key, and a text
  // that reads like a known failure without its code gives none.
  it.each([
    [{ code: 'incorrect_password', message: 'Incorrect master password.' }, 'common.auth.incorrectPassword'],
    [{ code: 'incorrect_password', message: 'Falsches Passwort.' }, 'common.auth.incorrectPassword'],
    [{ code: 'recovery_share_required', message: 'reworded' }, 'entry.error.recoveryShareRequired'],
    [{ code: 'disk_io_error', message: 'disk I/O error' }, 'home.provision.diskIoError'],
    [{ code: 'cannot_open', message: 'unable to open database file' }, 'home.provision.diskIoError'],
    [{ code: 'secure_storage_unavailable', message: "Couldn't access platform secure storage: no D-Bus" }, 'home.provision.keyringMissing'],
    [{ code: null, message: 'Incorrect master password.' }, null],
    ['SQLite: disk I/O error', 'common.error.generic'],
    [{ message: 'Vault database could not be opened (sqlite 14)' }, null],
    [{ code: 'vault_name_duplicate', message: 'A vault with this name already exists on this device.' }, null],
    [{ code: 'toString', message: 'not a catalogue entry' }, null],
  ])('%j → %s', (thrown, key) => {
    expect(errorKeyOf(thrown)).toBe(key);
  });

  it('knows a wrong password by its code only', () => {
    expect(isIncorrectPassword({ code: 'incorrect_password', message: 'Mot de passe incorrect.' })).toBe(true);
    expect(isIncorrectPassword({ code: null, message: 'Incorrect master password.' })).toBe(false);
    expect(isIncorrectPassword('Incorrect master password.')).toBe(false);
  });
});

describe('failureTextOf', () => {
  it('never shows a raw command error, before or after the bridge', () => {
    for (const raw of [
      'Command vaults.enrollThresholdReplicaFromRecoveryKit not allowed by ACL',
      'Command x not found',
      'invalid args `vaultId` for command `vaults.deleteLocalVault`: command vaults.deleteLocalVault missing required key vaultId',
      '/ipc/invoke answered 502',
      new TypeError('Failed to fetch'),
      undefined,
    ]) {
      expect(errorKeyOf(raw)).toBe('common.error.generic');
      expect(failureTextOf(raw, (key) => `<${key}>`)).toBe('<common.error.generic>');
      expect(failureTextOf(toEngineError(raw), (key) => `<${key}>`)).toBe('<common.error.generic>');
    }
    expect(failureTextOf({ code: 'vault_name_invalid', message: 'Name zu lang.' }, (key) => key)).toBe('Name zu lang.');
    expect(failureTextOf({ code: null, message: 'Engine text.' }, (key) => key)).toBe('Engine text.');
  });
});

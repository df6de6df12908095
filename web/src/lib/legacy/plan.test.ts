import { describe, expect, it } from 'vitest';
import { canTakeInboxDelivery, initialWizardStep, nextStep, passphraseKind, passphraseProblem, previousStep, toggleChosenItem, toggleMaskField, type LegacyPlan } from './plan';

const plan = (status: LegacyPlan['status'], ids: string[]): LegacyPlan => ({
  id: 'p',
  status,
  contactId: 'c',
  deliveryMode: 'file',
  inactivityThresholdDays: 180,
  lastHeartbeatAt: 0,
  releaseNotBeforeAt: 0,
  itemSelection: { assetItemIds: ids },
  packageBuiltAt: null,
  legacyPassphraseHint: null,
  relayShareId: null,
});

describe('legacy wizard rules', () => {
  it.each([
    [null, false, 'intro'],
    [plan('draft', []), false, 'contact'],
    [plan('draft', ['a']), false, 'threshold'],
    [plan('active', ['a']), false, 'intro'],
    [plan('paused', ['a']), true, 'passphrase'],
  ] as const)('opens %j (rebuild %s) at %s', (p, rebuild, step) => expect(initialWizardStep(p, rebuild)).toBe(step));

  it('walks the steps in order and stops at both ends', () => {
    expect(nextStep('intro')).toBe('contact');
    expect(nextStep('review')).toBe('review');
    expect(previousStep('contact')).toBe('intro');
    expect(previousStep('intro')).toBe('intro');
  });

  it('gives chosen items their default mask and drops the masks of items left out', () => {
    const defaults = (id: string) => [`${id}-default`];
    let state = toggleChosenItem([], {}, 'a', defaults);
    state = toggleChosenItem(state.chosen, { ...state.masks, a: ['custom'] }, 'b', defaults);
    expect(state).toEqual({ chosen: ['a', 'b'], masks: { a: ['custom'], b: ['b-default'] } });
    expect(toggleChosenItem(state.chosen, state.masks, 'a', defaults)).toEqual({ chosen: ['b'], masks: { b: ['b-default'] } });
  });

  it('asks the engine for the strong kind only when the strong choice is ticked', () => {
    // The engine's "passphrase" kind needs 12 characters, "oob" (easy to share) 6.
    expect(passphraseKind(true)).toBe('passphrase');
    expect(passphraseKind(false)).toBe('oob');
  });

  it('never unticks the last field of a mask', () => {
    expect(toggleMaskField(['a'], 'b')).toEqual(['a', 'b']);
    expect(toggleMaskField(['a', 'b'], 'a')).toEqual(['b']);
    expect(toggleMaskField(['a'], 'a')).toEqual(['a']);
  });

  it.each([
    [{ lengthValid: false, minLength: 12, matchesMasterPassword: false }, 'x', 'x', { key: 'legacy.wizard.errorPassphraseMin', params: { min: 12 } }],
    [{ lengthValid: true, minLength: 6, matchesMasterPassword: false }, 'abcdefgh', 'abcdefgX', { key: 'legacy.wizard.errorPassphraseMatch' }],
    [{ lengthValid: true, minLength: 6, matchesMasterPassword: true }, 'abcdefgh', 'abcdefgh', { key: 'legacy.wizard.errorPassphraseMaster' }],
    [{ lengthValid: true, minLength: 6, matchesMasterPassword: false }, 'abcdefgh', 'abcdefgh', null],
  ])('passphrase check %#', (check, passphrase, confirmation, problem) =>
    expect(passphraseProblem(passphrase, confirmation, check)).toEqual(problem),
  );

  it.each([
    [{ remoteKeyDid: 'did:key:zA' }, true],
    [{ primaryDid: 'did:key:zB' }, true],
    [{ primaryDid: 'did:peer:2.x' }, false],
    [{}, false],
  ])('inbox delivery for %j: %s', (contact, ok) => expect(canTakeInboxDelivery(contact)).toBe(ok));
});

import { describe, expect, it } from 'vitest';
import {
  checkShareCreation,
  defaultShareMode,
  effectiveShareDelivery,
  estimateShareCiphertextBytes,
  hostedPrerequisiteReasonOfCode,
  hostedPrerequisiteToast,
  isNearbyOversize,
  relayTtlOptions,
  shareDeliveryChoices,
  shareLinkBlockReason,
  shareTransportViability,
  type ShareTransportInputs,
} from './share_plan';

const MB = 1024 * 1024;
const registered: ShareTransportInputs = {
  online: true,
  relayConfigured: true,
  cloudSyncRegistered: true,
  keyDidProvisioned: true,
  hasAttachments: false,
  estimatedCiphertextBytes: 2_000,
};
const unregistered = { ...registered, cloudSyncRegistered: false };

describe('the sealed size estimate', () => {
  it.each([
    ['nothing to share', 0, [1_000], 0],
    ['fields only', 1_000, [], 1_400],
    ['a file as Base64', 1_000, [300], Math.ceil((1_000 + 399) * 1.4)],
    ['each file rounded up', 10, [1, 1], Math.ceil((10 + 2 + 2) * 1.4)],
  ])('%s', (_name, packageBytes, sizes, expected) => {
    expect(estimateShareCiphertextBytes(packageBytes, sizes)).toBe(expected);
  });
});

describe('transport planning', () => {
  it.each<[string, ShareTransportInputs, { inline: boolean; hosted: boolean; link: boolean; hosting: boolean }, string, string | null]>([
    ['small, online, registered', registered, { inline: true, hosted: true, link: true, hosting: false }, 'link', null],
    ['small, online, unregistered', unregistered, { inline: true, hosted: false, link: true, hosting: false }, 'link', null],
    ['small, offline', { ...registered, online: false }, { inline: true, hosted: false, link: true, hosting: false }, 'file', null],
    ['at the inline cap', { ...unregistered, estimatedCiphertextBytes: 65_536 }, { inline: true, hosted: false, link: true, hosting: false }, 'link', null],
    ['one byte over the cap, registered', { ...registered, estimatedCiphertextBytes: 65_537 }, { inline: false, hosted: true, link: true, hosting: true }, 'link', null],
    ['over the cap, unregistered', { ...unregistered, estimatedCiphertextBytes: 65_537 }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'cloud_sync'],
    ['over the cap, offline', { ...registered, online: false, estimatedCiphertextBytes: 70_000 }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'offline'],
    ['over the relay maximum', { ...registered, estimatedCiphertextBytes: 5 * MB + 1 }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'too_large'],
    ['over a smaller relay maximum', { ...registered, estimatedCiphertextBytes: 80_000, relayMaxBytes: 70_000 }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'too_large'],
    ['files, registered', { ...registered, hasAttachments: true }, { inline: false, hosted: true, link: true, hosting: true }, 'link', null],
    ['files, unregistered', { ...unregistered, hasAttachments: true }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'cloud_sync'],
    ['files, no Key DID', { ...registered, keyDidProvisioned: false, hasAttachments: true }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'cloud_sync'],
    ['files, no relay configured', { ...registered, relayConfigured: false, hasAttachments: true }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'attachments_no_relay'],
    ['files over the relay maximum', { ...registered, hasAttachments: true, estimatedCiphertextBytes: 6 * MB }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'too_large'],
    ['files, offline', { ...registered, online: false, hasAttachments: true }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'offline'],
    ['no relay, over the cap', { ...registered, relayConfigured: false, estimatedCiphertextBytes: 70_000 }, { inline: false, hosted: false, link: false, hosting: true }, 'file', 'too_large'],
  ])('%s', (_name, inputs, expected, mode, reason) => {
    const v = shareTransportViability(inputs);
    expect({ inline: v.inlineLinkViable, hosted: v.hostedLinkViable, link: v.shareLinkViable, hosting: v.linkExpectsHosting }).toEqual(expected);
    expect(v.shareFileViable).toBe(true);
    expect(defaultShareMode(inputs)).toBe(mode);
    expect(shareLinkBlockReason(inputs)).toBe(reason);
  });
});

describe('relay facts as the sheet reads them', () => {
  it.each([
    [null, [1, 3, 7], 7],
    [30, [1, 3, 7, 14, 30], 30],
    [10, [1, 3, 7], 7],
    [2, [1], 1],
  ])('TTL options for a maximum of %s days', (max, options, chosen) => {
    expect(relayTtlOptions(max)).toEqual({ options, chosen });
  });

  it.each([
    [{ checking: true, relayConfigured: true, keyDidProvisioned: true, cloudRegistered: true }, 'share.asset.onlineNotAvailable'],
    [{ checking: false, relayConfigured: false, keyDidProvisioned: true, cloudRegistered: true }, 'share.asset.onlineNotAvailable'],
    [{ checking: false, relayConfigured: true, keyDidProvisioned: false, cloudRegistered: false }, 'share.asset.keyDidRequiredHint'],
    [{ checking: false, relayConfigured: true, keyDidProvisioned: true, cloudRegistered: false }, 'share.asset.cloudRegisterHint'],
    [{ checking: false, relayConfigured: true, keyDidProvisioned: true, cloudRegistered: true }, null],
  ])('hosted prerequisites %j', (facts, toast) => {
    expect(hostedPrerequisiteToast(facts)).toBe(toast);
  });

  it('reads the engine codes of a missing prerequisite', () => {
    expect(hostedPrerequisiteReasonOfCode('hosted_link_cloud_not_registered')).toBe('cloud_not_registered');
    expect(hostedPrerequisiteReasonOfCode('hosted_link_key_did_missing')).toBe('key_did_missing');
    expect(hostedPrerequisiteReasonOfCode('relay_unavailable')).toBeNull();
  });
});

describe('checks before creating', () => {
  const base = { usePassphrase: true, kind: 'oob' as const, passphrase: 'ABCDEF', confirmation: 'ABCDEF', somethingSelected: true };
  it.each([
    ['a valid code', {}, false, null],
    ['five characters', { passphrase: 'ABCDE', confirmation: 'ABCDE' }, false, 'share.asset.errorPassphraseMin'],
    ['eleven characters in strong mode', { kind: 'strong' as const, passphrase: 'a'.repeat(11), confirmation: 'a'.repeat(11) }, false, 'share.asset.errorPassphraseMin'],
    ['sixty-five characters', { passphrase: 'a'.repeat(65), confirmation: 'a'.repeat(65) }, false, 'share.asset.errorPassphraseMin'],
    ['a mismatch', { confirmation: 'ABCDEG' }, false, 'share.asset.errorPassphraseMismatch'],
    ['length before the mismatch', { passphrase: 'ABC', confirmation: 'XYZ' }, false, 'share.asset.errorPassphraseMin'],
    ['nothing selected', { somethingSelected: false }, false, 'share.asset.errorSelectFieldOrAttachment'],
    ['the master password', {}, true, 'share.asset.passphraseSameAsMaster'],
    ['no passphrase: only the selection', { usePassphrase: false, passphrase: '', confirmation: 'x' }, true, null],
  ])('%s', async (_name, change, isMaster, key) => {
    const error = await checkShareCreation({ ...base, ...change, matchesMasterPassword: async () => isMaster });
    expect(error?.key ?? null).toBe(key);
  });

  it('gives the minimum of the kind', async () => {
    const error = await checkShareCreation({ ...base, kind: 'strong', passphrase: 'short', confirmation: 'short', matchesMasterPassword: async () => false });
    expect(error).toEqual({ key: 'share.asset.errorPassphraseMin', params: { min: 12 } });
  });
});

describe('the delivery to a contact', () => {
  it.each([
    ['nearby on, registered', true, true, { shown: true, inBand: true, nearby: true }],
    ['nearby on, unregistered', true, false, { shown: true, inBand: true, nearby: true }],
    ['nearby off, unregistered', false, false, { shown: true, inBand: true, nearby: false }],
    ['nearby off, registered', false, true, { shown: false, inBand: false, nearby: false }],
  ])('%s', (_name, nearbyOn, cloudRegistered, choices) => {
    expect(shareDeliveryChoices({ nearbyOn, cloudRegistered })).toEqual(choices);
  });

  it('falls back to the link hand-off while Meet nearby is off', () => {
    expect(effectiveShareDelivery('nearby', false)).toBe('in_band');
    expect(effectiveShareDelivery('nearby', true)).toBe('nearby');
    expect(effectiveShareDelivery('in_band', true)).toBe('in_band');
  });

  it.each([
    ['share_too_large', true],
    ['nearby_share_too_large', true],
    ['nearby_attachment_too_large', false],
    ['vault_locked', false],
    [null, false],
  ])('code %s is an oversize: %s', (code, oversize) => {
    expect(isNearbyOversize(code)).toBe(oversize);
  });
});

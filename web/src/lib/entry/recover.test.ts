import { describe, expect, it } from 'vitest';
import { recoverFailureText, recoverRefusal, type RecoverChecks } from './recover';

const ready: RecoverChecks = { isThresholdVault: true, hasDeviceShare: true, password: 'a', confirmation: 'a', weak: false, weakAccepted: false };

describe('recover refusals', () => {
  // Each case breaks every later check too: the first in the screen's order wins.
  const cases: [string, Partial<RecoverChecks>, string | null][] = [
    ['not a threshold vault', { isThresholdVault: false, hasDeviceShare: false, confirmation: 'b', weak: true }, 'entry.recoverWithShares.notThresholdVault'],
    ['no device share here', { hasDeviceShare: false, confirmation: 'b', weak: true }, 'entry.recoverWithShares.deviceShareMissing'],
    ['confirmation differs', { confirmation: 'b', weak: true }, 'entry.recoverWithShares.mismatch'],
    ['weak password', { weak: true }, 'entry.recoverWithShares.weakPasswordWarning'],
    ['weak password accepted', { weak: true, weakAccepted: true }, null],
    ['ready', {}, null],
  ];
  it.each(cases)('%s', (_name, change, expected) => {
    expect(recoverRefusal({ ...ready, ...change })).toBe(expected);
  });
});

describe('recover failures', () => {
  const t = (key: string) => `[${key}]`;
  const cases: [string, unknown, string][] = [
    ['no device factor', new Error('This device does not have a device factor. Import your vault…'), '[entry.recoverWithShares.insufficientShares]'],
    ['insufficient, any case', { code: 'x', message: 'Insufficient shares' }, '[entry.recoverWithShares.insufficientShares]'],
    ['outdated kit keeps its text', new Error('Recovery kit is outdated. Export a new kit after password rotation.'), 'Recovery kit is outdated. Export a new kit after password rotation.'],
    ['not an error', 'boom', '[entry.recoverWithShares.failed]'],
  ];
  it.each(cases)('%s', (_name, err, expected) => {
    expect(recoverFailureText(err, t)).toBe(expected);
  });
});

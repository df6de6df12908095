import { describe, expect, it } from 'vitest';
import { aboutModel } from './about';

const format = 'en-US';
const build = {
  environment: 'production',
  maturity: 'ga',
  version: '0.1.5',
  revision: '0123456789abcdef0123456789abcdef01234567',
  buildTime: '2026-07-21T15:02:22Z',
};

describe('about dialog', () => {
  it.each([
    // environment, maturity → environment badge, early access
    ['production', 'ga', null, false],
    ['prod', 'early_access', null, true],
    ['staging', 'early_access', 'about.environment.staging', true],
    ['', 'beta', 'about.environment.development', false],
    [' Development ', 'ga', 'about.environment.development', false],
  ])('%j build of maturity %j', (environment, maturity, badge, early) => {
    const model = aboutModel({ ...build, environment, maturity }, format);
    expect(model.environmentBadgeKey).toBe(badge);
    expect(model.earlyAccess).toBe(early);
  });

  it.each([
    ['0123456789abcdef0123456789abcdef01234567', '0123456', true],
    ['unknown', 'unknown', false],
    ['  ', 'unknown', false],
  ])('revision %j', (revision, short, copy) => {
    const model = aboutModel({ ...build, revision }, format);
    expect(model.revisionShort).toBe(short);
    expect(model.canCopyRevision).toBe(copy);
  });

  it.each([
    ['2026-07-21T15:02:22Z', new Intl.DateTimeFormat('en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date('2026-07-21T15:02:22Z'))],
    ['', null],
    ['last Tuesday', 'last Tuesday'],
  ])('built at %j', (buildTime, shown) => {
    expect(aboutModel({ ...build, buildTime }, format).builtAt).toBe(shown);
  });

  it('shows the version with a "v"', () => {
    expect(aboutModel(build, format).version).toBe('v0.1.5');
  });
});

import { describe, expect, it } from 'vitest';

import pkg from '../../../package.json';

import { BUILD, normalizeEnvironment, normalizeMaturity } from './index';

describe('build settings', () => {
  it('come from the build: the package version and a source revision', () => {
    expect(BUILD.version).toBe(pkg.version);
    expect(BUILD.revision).toMatch(/^([0-9a-f]{40}|unknown)$/);
    // A development server (and the unit tests) have no build time.
    expect(BUILD.buildTime).toBe('');
  });

  it.each([
    ['staging', 'staging'],
    [' Staging ', 'staging'],
    ['production', 'production'],
    ['PROD', 'production'],
    ['development', 'development'],
    ['', 'development'],
    ['qa', 'development'],
  ])('environment %j reads as %s', (raw, want) => {
    expect(normalizeEnvironment(raw)).toBe(want);
  });

  it.each([
    ['early_access', 'early_access'],
    [' early_access\n', 'early_access'],
    ['ga', 'ga'],
    ['beta', 'ga'],
    ['', 'ga'],
  ])('maturity %j reads as %s', (raw, want) => {
    expect(normalizeMaturity(raw)).toBe(want);
  });
});

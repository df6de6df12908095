import { describe, expect, it } from 'vitest';

import pkg from '../../../package.json';

import {
  BUILD,
  formatBuildTimestamp,
  getBuildInfo,
  isNonProductionBuild,
  isPreviewBuild,
  isStagingBuild,
  normalizeEnvironment,
  normalizeMaturity,
  showStagingBanner,
} from './index';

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
    ['Prod', 'production'],
    ['prod', 'production'],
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

describe('build information', () => {
  const base = { version: '0.1.5', revision: '', buildTime: '', environment: 'staging' };
  const hex = '0123456789abcdef0123456789abcdef01234567';

  it.each([
    // revision, short
    ['', 'unknown'],
    ['unknown', 'unknown'],
    ['  unknown ', 'unknown'],
    [hex, '0123456'],
  ])('revision %j is shown as %j', (revision, short) => {
    const info = getBuildInfo({ ...base, revision });
    expect(info.gitRevisionShort).toBe(short);
    expect(info.gitRevision).toBe(revision);
  });

  it.each([
    ['', null],
    ['   ', null],
    [' 2026-07-21T15:02:22Z ', '2026-07-21T15:02:22Z'],
  ])('build time %j reads as %j', (buildTime, timestamp) => {
    expect(getBuildInfo({ ...base, buildTime }).buildTimestamp).toBe(timestamp);
  });

  it.each([
    // environment → normalised, non-production, staging (raw), preview, banner in a browser / the host
    ['Prod', 'production', false, false, false, false, false],
    ['prod', 'production', false, false, false, false, false],
    ['staging', 'staging', true, true, true, true, false],
    ['Staging', 'staging', true, false, true, false, false],
    ['qa', 'development', true, false, true, false, false],
    ['', 'development', true, false, true, false, false],
  ])('environment %j', (environment, normalised, nonProduction, staging, preview, bannerBrowser, bannerHost) => {
    const build = { ...base, environment };
    expect(getBuildInfo(build).environment).toBe(normalised);
    expect(isNonProductionBuild(build)).toBe(nonProduction);
    expect(isStagingBuild(build)).toBe(staging);
    expect(isPreviewBuild(build)).toBe(preview);
    expect(showStagingBanner({ desktopHost: false }, build)).toBe(bannerBrowser);
    expect(showStagingBanner({ desktopHost: true }, build)).toBe(bannerHost);
  });

  it.each([
    ['2026-07-21T15:02:22Z', 'en-US', new Intl.DateTimeFormat('en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date('2026-07-21T15:02:22Z'))],
    ['2026-07-21T15:02:22Z', 'de', new Intl.DateTimeFormat('de', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date('2026-07-21T15:02:22Z'))],
    ['not a date', 'en-US', 'not a date'],
    ['', 'en-US', ''],
  ])('build time %j in %s', (text, locale, shown) => {
    expect(formatBuildTimestamp(text, locale)).toBe(shown);
  });
});

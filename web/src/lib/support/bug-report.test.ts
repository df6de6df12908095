import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';

import {
  appDialogs,
  BUG_REPORT_LIMITS,
  closeBugReportDialog,
  cutToLimit,
  isBugReportOpen,
  openBugReportDialog,
  takeBugReportPrefill,
} from '$lib/desktop/dialogs';
import {
  BugReportApiError,
  buildBugReportRequest,
  collectBugReportEnvironment,
  envPreviewParams,
  isTrapFilled,
  submitBugReport,
  type BugReportFields,
  type EnvironmentSources,
} from './bug-report';

const fields: BugReportFields = {
  kind: 'problem',
  summary: '  Export hangs \n',
  whatHappened: '\tNothing after Export. ',
  expected: '',
  contactEmail: '  ',
  website: '',
};

const sources: EnvironmentSources = {
  navigator: { userAgent: 'UA/1', platform: 'Linux x86_64', onLine: true },
  locale: 'en',
  route: '/settings/general',
  build: { version: '0.1.5', gitRevision: '0123456789abcdef0123456789abcdef01234567' },
  vault: null,
};

describe('bug report request', () => {
  it.each([
    // field changes → expected members of the request
    [{}, { summary: 'Export hangs', whatHappened: 'Nothing after Export.', kind: 'problem', website: '' }],
    [{ kind: 'bug' }, { kind: 'problem' }],
    [{ kind: 'idea' }, { kind: 'idea' }],
    [{ kind: 'Idea' }, { kind: 'problem' }],
    [{ expected: '  It saves.  ', contactEmail: ' me@example.org ' }, { expected: 'It saves.', contactEmail: 'me@example.org' }],
    // A summary of spaces goes as an empty text; the server decides.
    [{ summary: '    ' }, { summary: '' }],
  ])('%j', (change, want) => {
    const environment = collectBugReportEnvironment(sources);
    const request = buildBugReportRequest({ ...fields, ...change }, environment);
    expect(request).toMatchObject(want);
    expect(request.environment).toBe(environment);
  });

  it('omits empty optional texts and keeps the Key DID choice to the engine', () => {
    const request = buildBugReportRequest(fields, collectBugReportEnvironment(sources));
    expect(Object.keys(request).sort()).toEqual(['environment', 'kind', 'summary', 'website', 'whatHappened']);
    expect(buildBugReportRequest(fields, collectBugReportEnvironment(sources), { includeKeyDid: false }).includeKeyDid).toBe(false);
  });

  it.each([
    ['', false],
    ['   ', false],
    ['http://spam.example', true],
  ])('trap field %j filled: %s', (website, filled) => {
    expect(isTrapFilled({ website })).toBe(filled);
  });
});

describe('bug report environment', () => {
  it.each([
    ['zh-TW', 'zh-Hant'],
    ['zh-CN', 'zh-Hans'],
    ['de', 'de'],
    ['en', 'en'],
  ] as const)('language %s is sent as %s', (locale, tag) => {
    expect(collectBugReportEnvironment({ ...sources, locale }).locale).toBe(tag);
  });

  it.each([
    // navigator → platform, user agent, online
    [{ userAgent: 'UA', platform: 'Win32', userAgentData: { platform: 'Windows' }, onLine: false }, 'Windows', 'UA', false],
    [{ userAgent: 'UA', platform: 'MacIntel', userAgentData: { platform: '' } }, 'MacIntel', 'UA', true],
    [{ userAgent: '', platform: '' }, 'unknown', 'unknown', true],
    [null, 'unknown', 'unknown', true],
  ])('navigator %j', (navigator, platform, userAgent, online) => {
    const environment = collectBugReportEnvironment({ ...sources, navigator });
    expect(environment).toMatchObject({ platform, userAgent, online });
  });

  it('locked: no vault fields, and the preview says so', () => {
    const environment = collectBugReportEnvironment(sources);
    expect(Object.keys(environment).sort()).toEqual(['appVersion', 'gitRevision', 'locale', 'online', 'platform', 'route', 'userAgent']);
    expect(envPreviewParams(environment)).toEqual({
      version: '0.1.5',
      rev: '0123456',
      route: '/settings/general',
      vault: 'Vault (not unlocked)',
      did: '—',
    });
  });

  it('unlocked: the engine’s vault fields and their preview', () => {
    const vault = { vaultIdPrefix: '8c1f0a77', keyDidPrefix: 'did:key:zDna', sqliteSchemaVersion: 59, syncEnabled: false };
    const environment = collectBugReportEnvironment({ ...sources, vault });
    expect(environment).toMatchObject(vault);
    expect(envPreviewParams(environment)).toMatchObject({ vault: 'Vault 8c1f0a77', did: 'DID did:key:zDna' });
  });
});

describe('sending', () => {
  const request = buildBugReportRequest(fields, collectBugReportEnvironment(sources));

  it('answers the reference code', async () => {
    const call = vi.fn().mockResolvedValue({ referenceCode: 'BR-1' });
    await expect(submitBugReport(request, call)).resolves.toEqual({ referenceCode: 'BR-1' });
    expect(call).toHaveBeenCalledWith('support.submitBugReport', { report: request });
  });

  it('throws the route’s text and status', async () => {
    const call = vi.fn().mockResolvedValue({ error: { message: 'Support API is not configured.', status: 0 } });
    const failure = await submitBugReport(request, call).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(BugReportApiError);
    expect(failure).toMatchObject({ message: 'Support API is not configured.', status: 0 });
  });
});

describe('dialog state', () => {
  it('hands the prefill to the first opening only; closing clears it', () => {
    openBugReportDialog({ summary: 'Could not create vault' });
    expect(isBugReportOpen()).toBe(true);
    expect(takeBugReportPrefill()).toEqual({ summary: 'Could not create vault' });
    expect(takeBugReportPrefill()).toBeNull();
    closeBugReportDialog();
    openBugReportDialog({ summary: 'kept?' });
    closeBugReportDialog();
    expect(get(appDialogs)).toMatchObject({ bugReportOpen: false, bugReportPrefill: null });
    openBugReportDialog();
    expect(takeBugReportPrefill()).toBeNull();
    closeBugReportDialog();
  });

  it.each([
    ['short', 120, 'short'],
    ['x'.repeat(120), 120, 'x'.repeat(120)],
    ['x'.repeat(121), 120, `${'x'.repeat(119)}…`],
  ])('cut %#', (text, max, want) => {
    const cut = cutToLimit(text, max);
    expect(cut).toBe(want);
    expect(cut.length).toBeLessThanOrEqual(max);
  });

  it('limits', () => {
    expect(BUG_REPORT_LIMITS).toEqual({ summaryMax: 120, whatHappenedMax: 4000, expectedMax: 2000, contactEmailMax: 254 });
  });
});

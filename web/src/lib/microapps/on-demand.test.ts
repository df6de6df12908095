import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { ToastInput } from '$lib/feedback/toasts';
import { createMicroAppConsent, consentAppName, type StagedMicroApp } from './consent';
import type { HintResolution } from './engine';
import { shortPublisherDid } from './catalogue';
import { createQueryHintFollower, resolveInstallHint, type HintCaller, type OnDemandDeps } from './on-demand';

const pending: StagedMicroApp = {
  ok: true,
  manifest: { id: 'notes-app', version: '1.0.0', publisher: 'did:key:z6Mk', permissions: ['items:read:crypto'] },
  warnUnsigned: false,
};

function harness(answer: HintResolution | Error, vaultId: string | null = 'v1') {
  const toasts: ToastInput[] = [];
  const visits: string[] = [];
  const dropped = vi.fn();
  const consent = createMicroAppConsent(dropped);
  let previewOpened = false;
  const deps: OnDemandDeps = {
    vaultId: () => vaultId,
    resolve: vi.fn(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    }),
    toast: (t) => toasts.push(t),
    goto: (p) => visits.push(p),
    openPreviewFeatures: () => (previewOpened = true),
    consent,
  };
  return { deps, toasts, visits, consent, dropped, previewOpened: () => previewOpened };
}

describe('resolving an install hint', () => {
  const failures: [string, HintCaller, string, ToastInput['tone']][] = [
    ['offline', 'installer', 'microApps.onDemand.errors.offline', 'error'],
    ['not_in_catalog', 'installer', 'microApps.onDemand.errors.notInCatalog', 'error'],
    ['install_failed', 'installer', 'settings.microApps.errors.install_failed', 'error'],
    ['locked', 'installer', 'microApps.onDemand.errors.installFailed', 'error'],
    ['locked', 'page', 'settings.microApps.errors.install_failed', 'error'],
    ['feature_disabled', 'installer', 'microApps.onDemand.errors.featureDisabled', 'info'],
  ];
  it.each(failures)('%s from the %s toasts %s', async (code, caller, key, tone) => {
    const h = harness({ ok: false, code });
    await resolveInstallHint(h.deps, { requiredMicroAppId: 'notes-app' }, false, caller);
    expect(h.toasts).toEqual([{ messageKey: key, tone }]);
    expect(h.previewOpened()).toBe(code === 'feature_disabled');
    expect(get(h.consent.state).open).toBe(false);
  });

  it('a failing engine call is an install failure', async () => {
    const h = harness(new Error('gone'));
    await resolveInstallHint(h.deps, { requiredMicroAppId: 'notes-app' }, false);
    expect(h.toasts).toEqual([{ messageKey: 'settings.microApps.errors.install_failed', tone: 'error' }]);
  });

  it('an installed app opens its route', async () => {
    const h = harness({ ok: true, alreadyInstalled: true, resumePath: '/apps/notes-app?s=abc' });
    await resolveInstallHint(h.deps, { requiredMicroAppId: 'notes-app', sessionRef: 'abc' }, true);
    expect(h.visits).toEqual(['/apps/notes-app?s=abc']);
    expect(h.toasts).toEqual([]);
  });

  it('a staged install opens the consent with the entry name and the route to resume', async () => {
    const entry = { id: 'notes-app', name: 'Notes board' } as never;
    const h = harness({ ok: true, staged: true, entry, pending });
    await resolveInstallHint(h.deps, { requiredMicroAppId: 'notes-app', sessionRef: 'a b' }, true);
    const state = get(h.consent.state);
    expect(state).toMatchObject({ open: true, inviteContext: true, resumePath: '/apps/notes-app?s=a+b' });
    expect(consentAppName(state.staged)).toBe('Notes board');
    expect(h.consent.hasMicroAppResumePath()).toBe(true);
    expect(h.consent.takeMicroAppResumePath()).toBe('/apps/notes-app?s=a+b');
    expect(h.consent.hasMicroAppResumePath()).toBe(false);
    h.consent.clearMicroAppConsent();
    expect(h.dropped).toHaveBeenCalledOnce();
    expect(get(h.consent.state).open).toBe(false);
  });
});

describe('hints in the address', () => {
  it('the same hint twice in a row is passed on once, and the strip keeps s', () => {
    const follow = createQueryHintFollower();
    const first = follow('/dashboard', '?microAppInstall=notes-app&s=abc');
    expect(first).toEqual({ hint: { requiredMicroAppId: 'notes-app', sessionRef: 'abc' }, replaceWith: '/dashboard?s=abc' });
    expect(follow('/dashboard', '?microAppInstall=notes-app&s=abc')).toBeNull();
    expect(follow('/dashboard', '?microAppInstall=notes-app&s=other')?.hint.sessionRef).toBe('other');
  });

  it('an address without a hint forgets the last one; a bad hint is none', () => {
    const follow = createQueryHintFollower();
    expect(follow('/a', '?microAppInstall=x')).not.toBeNull();
    expect(follow('/a', '')).toBeNull();
    expect(follow('/a', '?microAppInstall=x')).not.toBeNull();
    expect(follow('/a', '?microAppInstall=x&catalogUrl=http%3A%2F%2Fc.test%2F')).toBeNull();
  });
});

describe('publisher DIDs', () => {
  const cases: [string, string][] = [
    ['did:key:z6MkShort12', 'did:key:z6MkShort12'],
    ['did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK', 'did:key:z6Mk…ta2doK'],
  ];
  it.each(cases)('%s', (did, shown) => expect(shortPublisherDid(did)).toBe(shown));
});

// Resolving install hints for the vault layout's installer and the app page's install button: the
// engine answers with a failure code, an installed app's route or a staged install; failures become
// toasts, a staged install becomes the consent sheet with the route to open afterwards.
import type { ToastInput } from '$lib/feedback/toasts';
import type { MicroAppConsent } from './consent';
import type { HintResolution } from './engine';
import { microAppRoutePath, readCheckedHintFromQuery, stripMicroAppInstallQuery, type MicroAppInstallHint } from './hints';

export interface OnDemandDeps {
  vaultId(): string | null;
  resolve(vaultId: string | null, hint: MicroAppInstallHint): Promise<HintResolution>;
  toast(input: ToastInput): void;
  goto(path: string): void;
  openPreviewFeatures(): void;
  consent: MicroAppConsent;
}

// Who asked: the layout's installer tells "locked" apart; the app page shows the install-failure
// text for every code it does not name.
export type HintCaller = 'installer' | 'page';

function failureToast(code: string, caller: HintCaller): ToastInput {
  switch (code) {
    case 'offline':
      return { messageKey: 'microApps.onDemand.errors.offline', tone: 'error' };
    case 'not_in_catalog':
      return { messageKey: 'microApps.onDemand.errors.notInCatalog', tone: 'error' };
    case 'install_failed':
      return { messageKey: 'settings.microApps.errors.install_failed', tone: 'error' };
    default:
      return caller === 'installer'
        ? { messageKey: 'microApps.onDemand.errors.installFailed', tone: 'error' }
        : { messageKey: 'settings.microApps.errors.install_failed', tone: 'error' };
  }
}

// Never throws: an engine failure is the install-failure toast.
export async function resolveInstallHint(
  deps: OnDemandDeps,
  hint: MicroAppInstallHint,
  inviteContext: boolean,
  caller: HintCaller = 'installer',
): Promise<void> {
  let answer: HintResolution;
  try {
    answer = await deps.resolve(deps.vaultId(), hint);
  } catch {
    answer = { ok: false, code: 'install_failed' };
  }
  if (!answer.ok) {
    if (answer.code === 'feature_disabled') {
      deps.toast({ messageKey: 'microApps.onDemand.errors.featureDisabled', tone: 'info' });
      deps.openPreviewFeatures();
      return;
    }
    deps.toast(failureToast(answer.code, caller));
    return;
  }
  if ('alreadyInstalled' in answer) {
    deps.goto(answer.resumePath);
    return;
  }
  const pending = { ...answer.pending, displayName: answer.entry.name };
  deps.consent.stageOnDemandMicroAppConsent(pending, inviteContext, microAppRoutePath(hint.requiredMicroAppId, hint.sessionRef));
}

// Hints arriving in the address: each is passed on once (the same app, catalogue address and session
// reference twice in a row is one hint), with the address to replace the current one by when
// stripping changes it. An address without a hint forgets the last one.
export function createQueryHintFollower() {
  let last: string | null = null;
  return (path: string, search: string): { hint: MicroAppInstallHint; replaceWith: string | null } | null => {
    const hint = readCheckedHintFromQuery(new URLSearchParams(search));
    if (!hint) {
      last = null;
      return null;
    }
    const key = [hint.requiredMicroAppId, hint.catalogUrl ?? '', hint.sessionRef ?? ''].join(':');
    if (key === last) return null;
    last = key;
    const stripped = stripMicroAppInstallQuery(path, search);
    const current = search ? `${path}${search.startsWith('?') ? '' : '?'}${search}` : path;
    return { hint, replaceWith: stripped === current ? null : stripped };
  };
}

// Settings route loads: each carries out what the registry decides for its address.
import { error, redirect } from '@sveltejs/kit';
import { loadSettingsVisibilityContext } from './context';
import { stashMicroAppInstallHint } from './micro-app-hint';
import { legacySettingsRedirect, type SettingsRouteOutcome } from './routes';
import type { SettingsSectionRef } from './registry';

export function followSettingsOutcome(outcome: SettingsRouteOutcome): { section: SettingsSectionRef } {
  switch (outcome.kind) {
    case 'section':
      return { section: outcome.section };
    case 'microApp':
      stashMicroAppInstallHint(outcome.hint);
      return redirect(302, outcome.to);
    case 'redirect':
      return redirect(302, outcome.to);
    case 'notFound':
      return error(404, 'Not found');
  }
}

export { loadSettingsVisibilityContext };
export * from './registry';
export * from './routes';
export * from './micro-app-hint';

export function followLegacySettingsPath(path: string): never {
  const to = legacySettingsRedirect(path);
  return to ? redirect(302, to) : error(404, 'Not found');
}

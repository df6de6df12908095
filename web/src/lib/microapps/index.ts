// The page's one micro-apps state, over the engine's commands, the feature switches, the toasts and
// the navigation's micro-app routes.
import { isFeatureEnabled } from '$lib/features';
import { pushToast } from '$lib/feedback/toasts';
import { microAppRoutes } from '$lib/shell/plugs';
import { dropStagedMicroApp, refreshMicroApps } from './engine';
import { createMicroAppConsent } from './consent';
import { createMicroAppsState } from './state';

export const microApps = createMicroAppsState({
  refresh: refreshMicroApps,
  featureOn: () => isFeatureEnabled('microApps'),
  toast: (input) => void pushToast(input),
  setRoutes: (routes) => microAppRoutes.set(routes),
});

export const installedMicroApps = microApps.apps;
export const refreshInstalledMicroApps = microApps.refreshInstalledMicroApps;
export const followMicroAppsSwitch = microApps.followMicroAppsSwitch;

// The one consent state of the page (settings section and on-demand installer).
export const microAppConsent = createMicroAppConsent(() => void dropStagedMicroApp().catch(() => undefined));

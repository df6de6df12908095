// The page's one micro-apps state, over the engine's commands, the feature switches, the toasts and
// the navigation's micro-app routes.
import { isFeatureEnabled } from '$lib/features';
import { pushToast } from '$lib/feedback/toasts';
import { microAppRoutes } from '$lib/shell/plugs';
import { refreshMicroApps } from './engine';
import { createMicroAppsState } from './state';

export const microApps = createMicroAppsState({
  refresh: refreshMicroApps,
  featureOn: () => isFeatureEnabled('microApps'),
  toast: (input) => void pushToast(input),
  setRoutes: (routes) => microAppRoutes.set(routes),
});

export const installedMicroApps = microApps.apps;
export const refreshInstalledMicroApps = microApps.refreshInstalledMicroApps;

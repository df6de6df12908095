import type { ClientInit, HandleClientError } from '@sveltejs/kit';
import { startUiLocale } from '$lib/i18n';

// Style preloads whose response already arrived become stylesheets now, the others when they load.
function promoteStylePreloads(): void {
  for (const link of document.querySelectorAll<HTMLLinkElement>('link[rel="preload"][as="style"]')) {
    const entries = performance.getEntriesByName(link.href) as PerformanceResourceTiming[];
    const last = entries[entries.length - 1];
    if (last && last.responseEnd > 0) link.rel = 'stylesheet';
    else link.addEventListener('load', () => (link.rel = 'stylesheet'), { once: true });
  }
}

// The program never runs a service worker; one left by an earlier browser session of this origin goes.
async function unregisterServiceWorkers(): Promise<void> {
  const container = navigator.serviceWorker;
  if (!container) return;
  const registrations = await container.getRegistrations();
  await Promise.all(registrations.map((registration) => registration.unregister()));
}

export const init: ClientInit = async () => {
  promoteStylePreloads();
  // Loads the stored or detected language and sets the page's lang attribute.
  await startUiLocale();
  await unregisterServiceWorkers();
};

export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};

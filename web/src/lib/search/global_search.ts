// The page's one global search store, wired to the engine: records, contacts and inbox messages.

import { get } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { activeVaultId } from '$lib/events/projection';
import { currentUiLocale, t } from '$lib/i18n';
import { COMMANDS } from '$lib/vault/engine';
import { createAssetSearch } from './asset_search';
import { createContactSearch } from './contact_search';
import { createInboxSearch } from './inbox_search';
import { searchShortcut, segmentationLocale, type SearchScope } from './query';
import { createGlobalSearchStore } from './store';

export const SEARCH_SCOPES: SearchScope[] = ['all', 'asset', 'contact', 'inbox'];

const locale = () => segmentationLocale(currentUiLocale());

export const globalSearch = createGlobalSearchStore({
  activeVault: () => get(activeVaultId),
  searches: {
    asset: createAssetSearch(invoke, locale),
    contact: createContactSearch(invoke),
    inbox: createInboxSearch(invoke, () => t('shell.globalSearch.inboxFallbackTitle')),
  },
  async resolveTag(name) {
    const data = await invoke<{ tags: Array<{ id: string; nameNormalized: string }> }>(COMMANDS.loadTagStoreData);
    return data.tags.find((tag) => tag.nameNormalized === name)?.id ?? null;
  },
  refreshQuickAccess() {
    void import('$lib/tags/page_stores').then(({ quickAccess, tagStore }) => {
      void quickAccess.refreshQuickAccess();
      void tagStore.refreshTagStore();
    });
  },
});

export const currentShortcut = () => searchShortcut(typeof navigator === 'undefined' ? '' : navigator.platform);

// The device's text size: three scales mapped to the root font size, kept in the web view's local
// storage and followed across tabs. The stored scale is applied when this module loads, before the
// first render.

import { writable, type Readable } from 'svelte/store';
import { onPageStorage, pageLocalStorage, type StorageLike, type StorageChange } from './page-storage';

export const TEXT_SCALES = ['default', 'large', 'extraLarge'] as const;
export type TextScale = (typeof TEXT_SCALES)[number];

export const TEXT_SCALE_STORAGE_KEY = 'obx-ui-text-scale';
export const ROOT_FONT_PX: Record<TextScale, number> = { default: 16, large: 18, extraLarge: 20 };

export function isTextScale(value: unknown): value is TextScale {
  return typeof value === 'string' && (TEXT_SCALES as readonly string[]).includes(value);
}

// Virtual list rows follow the text size.
export function listRowMetrics(scale: TextScale): { rowHeight: number; gap: number } {
  const root = ROOT_FONT_PX[scale];
  return { rowHeight: root * 4.5, gap: root * 0.5 };
}

interface RootLike {
  style: { setProperty(name: string, value: string): void };
  dataset: Record<string, string | undefined>;
}

export interface TextScaleEnvironment {
  storage: () => StorageLike | null | undefined;
  root: () => RootLike | null | undefined;
  // Subscribes to storage changes made by other tabs; returns the unsubscribe.
  onStorage?: (fn: StorageChange) => () => void;
}

export interface TextScaleStore extends Readable<TextScale> {
  get(): TextScale;
  set(scale: TextScale): void;
  init(): () => void;
}

export function createTextScale(env: TextScaleEnvironment): TextScaleStore {
  const read = (): TextScale => {
    try {
      const value = env.storage()?.getItem(TEXT_SCALE_STORAGE_KEY);
      return isTextScale(value) ? value : 'default';
    } catch {
      return 'default';
    }
  };
  let current = read();
  const store = writable<TextScale>(current);

  const apply = (scale: TextScale) => {
    current = scale;
    const root = env.root();
    if (root) {
      root.style.setProperty('--obx-root-font-size', `${ROOT_FONT_PX[scale]}px`);
      root.dataset.textScale = scale;
    }
    store.set(scale);
  };
  apply(current);

  let initialised = false;
  return {
    subscribe: store.subscribe,
    get: () => current,
    set(scale) {
      try {
        env.storage()?.setItem(TEXT_SCALE_STORAGE_KEY, scale);
      } catch {
        // The choice then holds for this page load only.
      }
      apply(scale);
    },
    init() {
      if (initialised || !env.onStorage) return () => {};
      initialised = true;
      apply(read());
      const stop = env.onStorage((key, value) => {
        if (key === TEXT_SCALE_STORAGE_KEY && isTextScale(value) && value !== current) apply(value);
      });
      return () => {
        initialised = false;
        stop();
      };
    },
  };
}

const page = globalThis as unknown as { document?: { documentElement: RootLike } };

export const textScale = createTextScale({
  storage: pageLocalStorage,
  root: () => page.document?.documentElement,
  onStorage: onPageStorage,
});
export const getTextScale = textScale.get;
export const setTextScale = textScale.set;
export const initTextScale = textScale.init;

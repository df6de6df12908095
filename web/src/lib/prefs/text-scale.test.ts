import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createTextScale, listRowMetrics, TEXT_SCALE_STORAGE_KEY } from './text-scale';

function setup(stored: string | null, options: { broken?: boolean } = {}) {
  const data = new Map<string, string>();
  if (stored !== null) data.set(TEXT_SCALE_STORAGE_KEY, stored);
  const root = { props: new Map<string, string>(), dataset: {} as Record<string, string | undefined> };
  let storageListener: ((key: string | null, value: string | null) => void) | null = null;
  const store = createTextScale({
    storage: () => {
      if (options.broken) throw new Error('denied');
      return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
    },
    root: () => ({ style: { setProperty: (n: string, v: string) => void root.props.set(n, v) }, dataset: root.dataset }),
    onStorage: (fn) => {
      storageListener = fn;
      return () => (storageListener = null);
    },
  });
  return { store, data, root, otherTab: (key: string | null, value: string | null) => storageListener?.(key, value) };
}

describe('text scale', () => {
  it('applies the stored scale at once; unknown or unreadable values read as the default', () => {
    for (const [stored, scale, px] of [
      ['large', 'large', '18px'],
      ['extraLarge', 'extraLarge', '20px'],
      ['huge', 'default', '16px'],
      [null, 'default', '16px'],
    ] as const) {
      const { store, root } = setup(stored);
      expect(store.get()).toBe(scale);
      expect(root.props.get('--obx-root-font-size')).toBe(px);
      expect(root.dataset.textScale).toBe(scale);
    }
    expect(setup('large', { broken: true }).store.get()).toBe('default');
  });

  it('stores a choice, and a failed write keeps it for the page', () => {
    const { store, data, root } = setup(null);
    store.set('extraLarge');
    expect(data.get(TEXT_SCALE_STORAGE_KEY)).toBe('extraLarge');
    expect(root.props.get('--obx-root-font-size')).toBe('20px');
    expect(get(store)).toBe('extraLarge');
    const broken = setup(null, { broken: true });
    broken.store.set('large');
    expect(broken.store.get()).toBe('large');
  });

  it('follows valid changes of the key from other tabs once initialised', () => {
    const { store, otherTab } = setup(null);
    otherTab(TEXT_SCALE_STORAGE_KEY, 'large');
    expect(store.get()).toBe('default');
    const stop = store.init();
    otherTab(TEXT_SCALE_STORAGE_KEY, 'large');
    expect(store.get()).toBe('large');
    for (const [key, value] of [
      [TEXT_SCALE_STORAGE_KEY, 'tiny'],
      [TEXT_SCALE_STORAGE_KEY, ''],
      [TEXT_SCALE_STORAGE_KEY, null],
      ['obx-ui-locale', 'extraLarge'],
    ] as const) {
      otherTab(key, value);
      expect(store.get()).toBe('large');
    }
    stop();
    otherTab(TEXT_SCALE_STORAGE_KEY, 'extraLarge');
    expect(store.get()).toBe('large');
  });

  it('sizes list rows from the root font size', () => {
    expect(listRowMetrics('default')).toEqual({ rowHeight: 72, gap: 8 });
    expect(listRowMetrics('extraLarge')).toEqual({ rowHeight: 90, gap: 10 });
  });
});

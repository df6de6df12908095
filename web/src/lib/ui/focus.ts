// Focus rules of modal sheets: what counts as focusable, and where Tab wraps.

export const FOCUSABLE_SELECTOR = [
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'a[href]',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

interface Focusable {
  getClientRects(): { length: number };
}

export function visibleFocusables<T extends Focusable>(candidates: Iterable<T>): T[] {
  return [...candidates].filter((el) => el.getClientRects().length > 0);
}

// The element Tab (or Shift+Tab) must move to so that focus stays inside; null: let the browser move it.
export function wrapTarget<T>(focusables: readonly T[], active: T | null, shift: boolean): T | null {
  if (focusables.length === 0) return null;
  const first = focusables[0];
  const last = focusables[focusables.length - 1];
  if (shift && active === first) return last;
  if (!shift && active === last) return first;
  return null;
}

// Moves a node to the end of the document body (or another target) while it lives.
export function portal(node: HTMLElement, target: HTMLElement | string = 'body') {
  const host = typeof target === 'string' ? document.querySelector<HTMLElement>(target) : target;
  if (!host) throw new Error(`portal target not found: ${target as string}`);
  node.hidden = true;
  host.appendChild(node);
  queueMicrotask(() => {
    node.hidden = false;
  });
  return {
    destroy() {
      node.remove();
    },
  };
}

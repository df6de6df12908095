// Keeps an open header menu where it fits (see menu-placement): fixed-positioned beside its trigger,
// placed again after it renders, on every resize and on every scroll.

import { estimatedMenuSize, menuObstructions, placeMenu, type AnchorRect } from '$lib/ui/menu-placement';

function cssPixels(name: string): number {
  const root = document.documentElement;
  const probe = document.createElement('div');
  probe.style.setProperty('position', 'absolute');
  probe.style.setProperty('height', `var(${name}, 0px)`);
  root.appendChild(probe);
  const height = probe.getBoundingClientRect().height;
  probe.remove();
  return height;
}

// Fixes `menu` where it fits beside `anchor`; an unmeasured menu counts as `entryCount` entries.
export function placeFixedMenu(menu: HTMLElement, anchor: AnchorRect, entryCount = 1): void {
  const rect = menu.getBoundingClientRect();
  const size = rect.width > 0 ? rect : estimatedMenuSize(entryCount);
  const obstructions = menuObstructions({
    viewportWidth: window.innerWidth,
    bottomBarHeight: cssPixels('--vault-bottom-nav-height'),
    rootBannersHeight: cssPixels('--obx-root-banners-height'),
    topChromeOffset: cssPixels('--vault-mobile-chrome-top-offset'),
  });
  const at = placeMenu({
    anchor,
    menuWidth: size.width,
    menuHeight: size.height,
    viewportWidth: window.innerWidth,
    viewportHeight: window.innerHeight,
    obstructionBottom: obstructions.bottom,
    obstructionTop: obstructions.top,
  });
  menu.style.setProperty('position', 'fixed');
  menu.style.setProperty('top', `${at.top}px`);
  menu.style.setProperty('left', `${at.left}px`);
  menu.style.setProperty('max-height', `${at.maxHeight}px`);
}

export function placedBeside(menu: HTMLElement, trigger: HTMLElement | null) {
  const place = () => {
    if (trigger) placeFixedMenu(menu, trigger.getBoundingClientRect());
  };
  const frame = requestAnimationFrame(place);
  window.addEventListener('resize', place);
  window.addEventListener('scroll', place, true);
  return {
    destroy() {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    },
  };
}

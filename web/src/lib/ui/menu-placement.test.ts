import { describe, expect, it } from 'vitest';

import { estimatedMenuSize, menuObstructions, placeMenu, type MenuPlacement, type MenuPlacementInput } from './menu-placement';

const phone = { viewportWidth: 375, viewportHeight: 700 };
const desktop = { viewportWidth: 1280, viewportHeight: 800 };
// A phone with a 64 px bottom bar and 56 px of top chrome.
const phoneObstructions = { obstructionBottom: 72, obstructionTop: 56 };
const desktopObstructions = { obstructionBottom: 8, obstructionTop: 0 };

function anchorAt(top: number, right: number, height = 40) {
  return { top, bottom: top + height, left: right - 40, right };
}

describe('menu placement', () => {
  it.each<[string, MenuPlacementInput, MenuPlacement]>([
    [
      'room below: opens below, right edges aligned',
      { ...desktop, ...desktopObstructions, anchor: anchorAt(100, 900), menuWidth: 200, menuHeight: 176 },
      { top: 144, left: 700, maxHeight: 640, below: true },
    ],
    [
      'near the bottom on a desktop: opens above',
      { ...desktop, ...desktopObstructions, anchor: anchorAt(700, 900), menuWidth: 200, menuHeight: 176 },
      { top: 520, left: 700, maxHeight: 688, below: false },
    ],
    [
      'a phone, 50 px above the bottom bar: opens upwards with at least 120 px',
      { ...phone, ...phoneObstructions, anchor: anchorAt(548, 360), menuWidth: 160, menuHeight: 220 },
      { top: 324, left: 200, maxHeight: 480, below: false },
    ],
    [
      'a phone with little room either way: at least 120 px, clamped above the bottom bar',
      { viewportWidth: 375, viewportHeight: 300, obstructionBottom: 72, obstructionTop: 56, anchor: anchorAt(120, 360), menuWidth: 160, menuHeight: 220 },
      { top: 100, left: 200, maxHeight: 120, below: true },
    ],
    [
      'a context menu at the pointer near the left edge: clamped to the padding',
      { ...desktop, ...desktopObstructions, anchor: { top: 300, bottom: 300, left: 20, right: 20 }, menuWidth: 160, menuHeight: 88 },
      { top: 304, left: 8, maxHeight: 480, below: true },
    ],
    [
      'a menu wider than the room to the right of the pointer: clamped to the viewport',
      { ...desktop, ...desktopObstructions, anchor: { top: 10, bottom: 10, left: 1275, right: 1275 }, menuWidth: 160, menuHeight: 88 },
      { top: 14, left: 1112, maxHeight: 770, below: true },
    ],
    [
      'equal room above and below: opens below',
      { viewportWidth: 1000, viewportHeight: 408, obstructionBottom: 0, obstructionTop: 0, anchor: { top: 200, bottom: 200, left: 500, right: 500 }, menuWidth: 100, menuHeight: 300 },
      { top: 204, left: 400, maxHeight: 196, below: true },
    ],
  ])('%s', (_name, input, want) => {
    expect(placeMenu(input)).toEqual(want);
  });

  it.each([
    [{ viewportWidth: 375, bottomBarHeight: 64, rootBannersHeight: 40, topChromeOffset: 56 }, { bottom: 72, top: 96 }],
    [{ viewportWidth: 767, bottomBarHeight: 64, rootBannersHeight: 0, topChromeOffset: 56 }, { bottom: 72, top: 56 }],
    [{ viewportWidth: 768, bottomBarHeight: 64, rootBannersHeight: 40, topChromeOffset: 56 }, { bottom: 8, top: 0 }],
  ])('obstructions of %j', (input, want) => {
    expect(menuObstructions(input)).toEqual(want);
  });

  it('estimates an unmeasured menu from its entries', () => {
    expect(estimatedMenuSize(4)).toEqual({ width: 160, height: 176 });
  });
});

// Where a row menu opens: under its anchor when it fits there (or there is at least as much room as
// above), else above; kept inside the viewport and clear of the bottom bar and the top banners on
// phones. The menu is fixed-positioned at the answer and placed again after it renders, on every
// resize and on every scroll.

export const MENU_PADDING = 8;
export const MENU_GAP = 4;
export const MENU_MIN_HEIGHT = 120;
export const MENU_DEFAULT_WIDTH = 160;
export const MENU_ENTRY_HEIGHT = 44;
export const PHONE_MAX_WIDTH = 767;

export interface AnchorRect {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export interface MenuPlacementInput {
  // The trigger's rectangle, or a zero-size one at the pointer for a context menu.
  anchor: AnchorRect;
  menuWidth: number;
  menuHeight: number;
  viewportWidth: number;
  viewportHeight: number;
  // Space taken at the bottom and the top of the viewport (see menuObstructions).
  obstructionBottom: number;
  obstructionTop: number;
}

export interface MenuPlacement {
  top: number;
  left: number;
  maxHeight: number;
  // Whether it opens below the anchor.
  below: boolean;
}

// Before the menu is measured: the default width and one entry height per entry.
export function estimatedMenuSize(entryCount: number): { width: number; height: number } {
  return { width: MENU_DEFAULT_WIDTH, height: MENU_ENTRY_HEIGHT * entryCount };
}

// On phones the bottom bar (plus a margin) and the banners with the top chrome cover the viewport's
// edges; wider screens keep only a margin at the bottom.
export function menuObstructions(input: {
  viewportWidth: number;
  bottomBarHeight: number;
  rootBannersHeight: number;
  topChromeOffset: number;
}): { bottom: number; top: number } {
  if (input.viewportWidth <= PHONE_MAX_WIDTH) {
    return { bottom: input.bottomBarHeight + 8, top: input.rootBannersHeight + input.topChromeOffset };
  }
  return { bottom: 8, top: 0 };
}

export function placeMenu(input: MenuPlacementInput): MenuPlacement {
  const { anchor, menuWidth, menuHeight, viewportWidth, viewportHeight } = input;
  const left = Math.min(Math.max(anchor.right - menuWidth, MENU_PADDING), viewportWidth - menuWidth - MENU_PADDING);
  const topBound = input.obstructionTop + MENU_PADDING;
  const bottomBound = viewportHeight - input.obstructionBottom - MENU_PADDING;
  const available = Math.max(0, bottomBound - topBound);
  const spaceBelow = bottomBound - anchor.bottom - MENU_GAP;
  const spaceAbove = anchor.top - MENU_GAP - topBound;
  let top: number;
  let maxHeight: number;
  const below = spaceBelow >= menuHeight || spaceBelow >= spaceAbove;
  if (below) {
    top = anchor.bottom + MENU_GAP;
    maxHeight = Math.max(MENU_MIN_HEIGHT, Math.min(available, spaceBelow));
  } else {
    maxHeight = Math.max(MENU_MIN_HEIGHT, Math.min(available, spaceAbove));
    top = anchor.top - MENU_GAP - Math.min(menuHeight, maxHeight);
  }
  top = Math.max(topBound, Math.min(top, bottomBound - MENU_MIN_HEIGHT));
  return { top, left, maxHeight, below };
}

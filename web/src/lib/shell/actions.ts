// Page actions as the speed dial and the page-header menus lay them out.

export interface PageAction {
  id: string;
  label: string;
  icon?: string;
  primary?: boolean;
  variant?: 'primary' | 'secondary' | 'ghost';
  hidden?: boolean;
  disabled?: boolean;
  onclick?: () => void;
  fileInput?: { accept: string; onchange: (files: FileList | null) => void };
  testId: string;
  mobileTestId?: string;
}

// Visible actions, primary ones first (otherwise in the caller's order).
export function visibleActions(actions: readonly PageAction[]): PageAction[] {
  const shown = actions.filter((action) => !action.hidden);
  return [...shown.filter((a) => a.primary), ...shown.filter((a) => !a.primary)];
}

export type HeaderLayout =
  | { kind: 'none' }
  | { kind: 'buttons'; buttons: PageAction[] }
  | { kind: 'primaryAndMore'; buttons: PageAction[]; menu: PageAction[] }
  | { kind: 'menu'; menu: PageAction[] };

// One or two actions are buttons; three or more keep the primary ones as buttons beside a "⋯" menu on
// a wide screen, and go into one menu on a narrow one.
export function headerLayout(actions: readonly PageAction[], wide: boolean): HeaderLayout {
  const shown = visibleActions(actions);
  if (shown.length === 0) return { kind: 'none' };
  if (shown.length <= 2) return { kind: 'buttons', buttons: shown };
  if (!wide) return { kind: 'menu', menu: shown };
  return { kind: 'primaryAndMore', buttons: shown.filter((a) => a.primary), menu: shown.filter((a) => !a.primary) };
}

// The speed dial's single button shows what the action does.
export const singleActionIcon = (action: PageAction) => (action.fileInput ? 'import-file' : 'add');

// The dial entry that creates an item speaks as the dashboard's add button.
export const CREATE_ITEM_TEST_ID = 'obx-item-create';
export const speedDialAriaKey = (action: PageAction) =>
  (action.mobileTestId ?? action.testId) === CREATE_ITEM_TEST_ID ? 'dashboard.fab.aria' : null;

// Each entry rises after the one before it.
export const SPEED_DIAL_STAGGER_MS = 45;
export const SPEED_DIAL_DURATION_MS = 200;

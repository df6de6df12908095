// The action a global-shortcut error names, when it is one the shortcuts section shows.
export function shortcutConflictOf(payload: unknown): 'lock' | 'focus-search' | null {
  if (!payload || typeof payload !== 'object') return null;
  const action = (payload as { action?: unknown }).action;
  return action === 'lock' || action === 'focus-search' ? action : null;
}

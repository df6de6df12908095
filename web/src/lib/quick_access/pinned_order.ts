// Moving a pinned record one place up or down in the quick-access order.

// The whole order with the record at `index` swapped with its neighbour above (-1) or below (+1);
// null when there is no neighbour on that side.
export function movedPinOrder(ids: readonly string[], index: number, step: -1 | 1): string[] | null {
  const other = index + step;
  if (index < 0 || index >= ids.length || other < 0 || other >= ids.length) return null;
  const next = [...ids];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

// Up is off for the first row, down for the last, both without write access or while a move runs.
export function pinMoveDisabled(
  index: number,
  count: number,
  step: -1 | 1,
  state: { vaultCanWrite: boolean; moving: boolean },
): boolean {
  if (!state.vaultCanWrite || state.moving) return true;
  return step === -1 ? index === 0 : index === count - 1;
}

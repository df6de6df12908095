// An entry of a row menu: an action or a separator.
export type RowMenuItem =
  | { kind: 'separator' }
  | { kind: 'action'; id: string; label: string; disabled?: boolean; danger?: boolean; testId?: string; onclick: () => void };

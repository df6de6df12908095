// A program pass this vault holds is listed under the holder's own name for it (the wallet's display
// title) rather than the title stored on the record. Rows the wallet does not know keep their title,
// and a window without held passes is handed on as it is.

import type { AssetListRow } from '../asset_list_store';

export function withHolderTitles(rows: AssetListRow[], holderTitleOf: (itemId: string) => string | null): AssetListRow[] {
  let changed = false;
  const shown = rows.map((row) => {
    const title = holderTitleOf(row.id);
    if (title === null || title === row.title) return row;
    changed = true;
    return { ...row, title };
  });
  return changed ? shown : rows;
}

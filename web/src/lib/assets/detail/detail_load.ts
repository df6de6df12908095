// The detail pane's load of one record, in its order: read it (travel mode hides it as missing),
// make sure the templates know its category, show a held program pass instead of decrypting, publish
// a scheduled draft that is due (writer only) and read the record again, read its draft, decrypt.
// Each step first asks whether a newer selection has replaced this load, and stops if so.

import type { HolderWalletEntry } from '$lib/programs/holder_wallet';
import type { AssetItem, AssetItemDraft, OpenedPayload } from './api';

export interface DetailLoadSteps {
  getItem(id: string): Promise<AssetItem | null>;
  ensureTemplates(category: string): Promise<void>;
  getHolderRecord(id: string): Promise<HolderWalletEntry | null>;
  publishScheduledDraftIfDue(id: string): Promise<boolean>;
  getDraft(id: string): Promise<AssetItemDraft | null>;
  decrypt(id: string): Promise<OpenedPayload>;
}

export interface DetailLoadSink {
  item(item: AssetItem | null): void;
  notFound(): void;
  holder(record: HolderWalletEntry): void;
  draftPublished(): void;
  draft(draft: AssetItemDraft | null): void;
  opened(item: AssetItem, opened: OpenedPayload): void;
  failed(thrown: unknown): void;
}

export async function loadDetail(
  id: string,
  steps: DetailLoadSteps,
  sink: DetailLoadSink,
  options: { publishDueDrafts: boolean; isStale: () => boolean },
): Promise<void> {
  const { isStale } = options;
  // The record shown, with its category's template at hand; null when missing or replaced.
  const readItem = async (): Promise<AssetItem | null> => {
    const item = await steps.getItem(id);
    if (isStale()) return null;
    sink.item(item);
    if (!item) {
      sink.notFound();
      return null;
    }
    await steps.ensureTemplates(item.category);
    return isStale() ? null : item;
  };
  try {
    let item = await readItem();
    if (!item) return;
    const held = await steps.getHolderRecord(id);
    if (isStale()) return;
    if (held) {
      sink.holder(held);
      return;
    }
    if (options.publishDueDrafts && (await steps.publishScheduledDraftIfDue(id))) {
      if (isStale()) return;
      sink.draftPublished();
      item = await readItem();
      if (!item) return;
    }
    const draft = await steps.getDraft(id);
    if (isStale()) return;
    sink.draft(draft);
    const opened = await steps.decrypt(id);
    if (isStale()) return;
    sink.opened(item, opened);
  } catch (thrown) {
    if (!isStale()) sink.failed(thrown);
  }
}

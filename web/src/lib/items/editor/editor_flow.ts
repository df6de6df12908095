// What happens between "Save" (or "Save as draft") and the write: the field inputs' and the tag input's
// pending text, the
// engine's checks in the page's order (one blocking message, or one warning per attempt), the
// duplicate hints, the write itself and the tag offered afterwards. The dialog owns the form and
// the state objects; the flow changes them in place, so a reactive dialog shows every step.
import { errorText } from '$lib/quick_access/quick_access_store';
import type { DuplicateHint } from '$lib/tools/engine';
import { firstCheckOutcome, type SaveWarningKind } from './checks';
import type { AssetItemRecord, DuplicateCheckInput, EditorServices, ItemDraftRecord, Payload } from './services';

export interface EditorForm {
  category: string;
  title: string;
  payload: Payload;
  extraFieldTypes: string[];
  tagIds: string[];
}

export type SuggestedTag = 'possible-duplicate' | 'expiring-soon';

export interface EditorFlowState {
  error: string | null;
  saving: boolean;
  checking: boolean;
  draftBusy: boolean;
  warning: SaveWarningKind | null;
  duplicateHints: DuplicateHint[];
  duplicateOpen: boolean;
  savedOverNonTitleHint: boolean;
  suggestion: { slug: SuggestedTag; itemId: string } | null;
}

export const initialFlowState = (): EditorFlowState => ({
  error: null,
  saving: false,
  checking: false,
  draftBusy: false,
  warning: null,
  duplicateHints: [],
  duplicateOpen: false,
  savedOverNonTitleHint: false,
  suggestion: null,
});

export type EditorSaved =
  | { mode: 'create'; item: AssetItemRecord; checklistItemId: string | null }
  | { mode: 'edit'; item?: AssetItemRecord };

export interface EditorTarget {
  mode: 'create' | 'edit';
  item: AssetItemRecord | null;
  checklistItemId: string | null;
  // Whether the item has a live draft now (edit mode).
  hasDraft(): boolean;
}

export interface EditorFlowHooks {
  text(key: string): string;
  // Commits what a field input holds but was not applied (an authenticator's paste box); a value that
  // cannot be taken throws the field's error, so nothing typed is dropped without a word.
  commitPendingFields(): Promise<void>;
  // Commits what the tag input holds but was not entered; an invalid name throws its text.
  commitPendingTags(): Promise<void>;
  onSaved(saved: EditorSaved): void;
  onClose(): void;
  toast(messageKey: string, tone: 'info' | 'success'): void;
  // After "Save as draft": the kept draft, or null when it was published at once.
  onDraftSaved(draft: ItemDraftRecord | null): void;
}

export const hasNonTitleDuplicateHint = (hints: DuplicateHint[]) => hints.some((hint) => hint.kind !== 'duplicate_title');

type Continuation = () => Promise<void>;

export class ItemEditorFlow {
  // What "Save anyway" on the warning sheet runs.
  private continuation: Continuation | null = null;

  constructor(
    private readonly state: EditorFlowState,
    private readonly form: EditorForm,
    private readonly target: EditorTarget,
    private readonly services: EditorServices,
    private readonly hooks: EditorFlowHooks,
  ) {}

  private touch() {
    void this.services.touchActivity().catch(() => undefined);
  }

  private failed(error: unknown) {
    this.state.error = errorText(error, this.hooks.text('assets.modal.saveFailed'));
  }

  private stopBusy() {
    this.state.saving = false;
    this.state.checking = false;
  }

  // Busy flags stay set while a sheet waits for an answer.
  private settle() {
    if (this.state.duplicateOpen || this.state.warning || this.state.suggestion?.slug === 'expiring-soon') return;
    this.stopBusy();
  }

  private async extrasToSave(): Promise<string[]> {
    if (this.form.category !== 'totp') return [...this.form.extraFieldTypes];
    return this.services.withTotpMetaFieldTypes(this.form.payload, this.form.extraFieldTypes);
  }

  private duplicateInput(): DuplicateCheckInput {
    const { mode, item } = this.target;
    const input: DuplicateCheckInput = {
      mode,
      category: this.form.category,
      title: this.form.title,
      payload: this.form.payload,
      extraFieldTypes: [...this.form.extraFieldTypes],
    };
    if (mode === 'edit' && item) {
      input.excludeItemId = item.id;
      input.currentItemUpdatedAt = item.updatedAt;
    }
    return input;
  }

  // Normalises the form's payload, then: a blocking check stops with its message (false); a warning
  // opens its sheet with `then` kept for "Save anyway" (false); otherwise `then` runs (true).
  private async runChecks(then: Continuation): Promise<boolean> {
    const report = await this.services.evaluateItemChecks(this.form.category, this.form.payload);
    this.form.payload = report.payload;
    const outcome = firstCheckOutcome(report);
    if (outcome.kind === 'block') {
      this.state.error = this.hooks.text(outcome.messageKey);
      this.stopBusy();
      return false;
    }
    if (outcome.kind === 'warn') {
      this.continuation = then;
      this.state.warning = outcome.warning;
      return false;
    }
    await then();
    return true;
  }

  async submit(): Promise<void> {
    if (this.state.saving || this.state.checking || this.state.draftBusy) return;
    this.state.error = null;
    this.state.saving = true;
    this.state.checking = true;
    this.touch();
    try {
      await this.hooks.commitPendingFields();
      await this.hooks.commitPendingTags();
      await this.runChecks(() => this.saveLive());
    } catch (error) {
      this.failed(error);
    } finally {
      this.settle();
    }
  }

  private async saveLive(): Promise<void> {
    const hints = await this.services.findDuplicateHints(this.duplicateInput());
    if (hints.length > 0 && this.services.featureOn('duplicateWarnings')) {
      this.state.duplicateHints = hints;
      this.state.duplicateOpen = true;
      return;
    }
    this.state.savedOverNonTitleHint = false;
    const itemId = await this.write();
    await this.offerExpiringSoonOrClose(itemId);
  }

  // Writes the form; answers the id of the record written.
  private async write(): Promise<string> {
    const extras = await this.extrasToSave();
    const { title, category, payload, tagIds } = this.form;
    if (this.target.mode === 'create') {
      const item = await this.services.createAssetItem(category, title, payload, [...tagIds], extras);
      this.hooks.onSaved({ mode: 'create', item, checklistItemId: this.target.checklistItemId });
      return item.id;
    }
    const item = this.target.item;
    if (!item) throw new Error(this.hooks.text('assets.error.notFound'));
    const hadDraft = this.target.hasDraft();
    await this.services.updateAssetItem(item.id, { title, payload, tagIds: [...tagIds], extraFieldTypes: extras });
    if (hadDraft) this.hooks.toast('assets.draft.stillExistsAfterLiveSave', 'info');
    this.hooks.onSaved({ mode: 'edit' });
    return item.id;
  }

  private async suggests(itemId: string, slug: SuggestedTag): Promise<boolean> {
    if (!this.services.featureOn('tags')) return false;
    try {
      return await this.services.shouldSuggestTag(itemId, slug);
    } catch {
      return false;
    }
  }

  private async offerExpiringSoonOrClose(itemId: string): Promise<void> {
    let offer = false;
    if (this.services.featureOn('tags')) {
      try {
        const expiry = await this.services.readItemExpiryOffer(this.form.payload);
        offer = !!expiry.expiry && expiry.withinReminderWindow && (await this.suggests(itemId, 'expiring-soon'));
      } catch {
        offer = false;
      }
    }
    if (offer) this.state.suggestion = { slug: 'expiring-soon', itemId };
    this.hooks.onClose();
  }

  // The warning sheet's answers.
  async warningSaveAnyway(): Promise<void> {
    const then = this.continuation;
    this.continuation = null;
    this.state.warning = null;
    this.touch();
    if (!then) return;
    try {
      await then();
    } catch (error) {
      this.failed(error);
    } finally {
      this.settle();
      this.state.draftBusy = false;
    }
  }

  warningGoBack(): void {
    this.continuation = null;
    this.state.warning = null;
    this.state.draftBusy = false;
    this.stopBusy();
  }

  // The duplicate sheet's answers.
  duplicateGoBack(): void {
    this.state.duplicateOpen = false;
    this.stopBusy();
  }

  async duplicateSaveAnyway(dismissalKeys: string[]): Promise<void> {
    this.touch();
    const hints = this.state.duplicateHints;
    try {
      const passed = await this.runChecks(async () => {
        this.state.saving = true;
        this.state.duplicateOpen = false;
        const nonTitle = hasNonTitleDuplicateHint(hints);
        this.state.savedOverNonTitleHint = nonTitle;
        await this.services.dismissDuplicateHints(hints, dismissalKeys, this.duplicateInput());
        const itemId = await this.write();
        if (nonTitle && (await this.suggests(itemId, 'possible-duplicate'))) {
          this.state.suggestion = { slug: 'possible-duplicate', itemId };
          this.hooks.onClose();
          return;
        }
        await this.offerExpiringSoonOrClose(itemId);
      });
      if (!passed && !this.state.warning) this.state.duplicateOpen = false;
    } catch (error) {
      this.state.duplicateOpen = false;
      this.state.savedOverNonTitleHint = false;
      this.failed(error);
    } finally {
      this.settle();
    }
  }

  // "Save as draft" (edit mode).
  async saveDraft(scheduledPublishAt: number | null): Promise<void> {
    const item = this.target.item;
    if (!item || this.state.draftBusy || this.state.saving || this.state.checking) return;
    this.state.draftBusy = true;
    this.state.error = null;
    this.touch();
    try {
      await this.hooks.commitPendingFields();
      await this.hooks.commitPendingTags();
      await this.runChecks(async () => {
        this.state.draftBusy = true;
        const saved = await this.services.saveAssetItemDraft({
          itemId: item.id,
          category: this.form.category,
          title: this.form.title,
          payload: this.form.payload,
          extraFieldTypes: await this.extrasToSave(),
          scheduledPublishAt,
        });
        if (saved === 'published') {
          this.hooks.toast('assets.draft.publishedToast', 'success');
          this.hooks.onDraftSaved(null);
        } else {
          this.hooks.toast('assets.draft.badge', 'info');
          this.hooks.onDraftSaved(saved);
        }
        this.hooks.onSaved({ mode: 'edit' });
        this.hooks.onClose();
      });
    } catch (error) {
      this.failed(error);
    } finally {
      if (!this.state.warning) this.state.draftBusy = false;
    }
  }
}

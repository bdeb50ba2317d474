// The instant-messaging tab's model: the IM form (loaded at mount and after
// each save, never by the timed reload), the platform choice, the direct
// check of one platform against the daemon and the save of all four.

import { errorText, invoke } from '../shared/bridge/client';
import { daemonUrl, postJson } from '../shared/localServices';
import type { ImConfig, JsonValue } from '../shared/records';
import type { ImPlatform } from './imConfig';
import { checkResultText, checkSucceeded, formatChatIds, invalidChatIdsText, readChatIds } from './imConfig';
import { Store } from '../shared/store';
import type { ErrorLine } from './errorLine';
import { FormDraft } from './formDraft';
import type { TabModel } from './tabModel';

export interface ImTabState {
  platform: ImPlatform;
  saving: boolean;
  testing: boolean;
  status: string;
  /** Whether the status line reports a success; the text alone does not say. */
  statusOk: boolean;
  /**
   * The allowed chat-id field as typed. The list is made from it as it is
   * edited and when the form is saved; the field shows the stored list
   * (joined by commas) after a load or a save.
   */
  chatIdsText: string;
}

// The platform records are plain JSON objects; their interfaces only lack an index signature.
const asJson = (value: object): JsonValue => value as unknown as JsonValue;

export const IM_SAVED_TEXT = 'IM 配置已保存，重新启动Zavad后生效';

function sameIds(ids: readonly number[], stored: readonly JsonValue[] | null | undefined): boolean {
  return Array.isArray(stored) && stored.length === ids.length && stored.every((id, index) => id === ids[index]);
}

export class ImTabModel implements TabModel {
  /** The `im` section being edited; none until the first load. */
  readonly form = new FormDraft<ImConfig | null>(null);
  readonly state = new Store<ImTabState>({ platform: 'telegram', saving: false, testing: false, status: '', statusOk: false, chatIdsText: '' });

  constructor(readonly errorLine: ErrorLine) {}

  /** Loads the stored section; a failure changes nothing ("IM 配置加载中…" before the first load). */
  async reload(): Promise<void> {
    try {
      this.form.loaded(await invoke('get_im_config'));
      // The typed text stays while it stands for the stored list: a lone
      // minus sign or a trailing comma on the way to the next id is no edit
      // of the list, and must not be taken away by the timed reload.
      const { form, dirty } = this.form.state.get();
      const stored = form?.telegram.allowed_chat_ids;
      if (form !== null && !dirty && !sameIds(readChatIds(this.state.get().chatIdsText).ids, stored)) {
        this.state.set({ chatIdsText: formatChatIds(stored) });
      }
    } catch {
      // The form stays as it is.
    }
  }

  /** Replaces the form as a user edit; nothing happens before it is loaded. */
  private editForm(update: (form: ImConfig) => ImConfig): void {
    const form = this.form.form;
    if (form !== null) this.form.edit(update(form));
  }

  selectPlatform(platform: ImPlatform): void {
    this.state.set({ platform });
  }

  /** Merges fields into one platform's object of the form. */
  editPlatform<P extends ImPlatform>(platform: P, fields: Partial<ImConfig[P]>): void {
    this.editForm((form) => ({ ...form, [platform]: { ...form[platform], ...fields } }));
  }

  /** The chat-id field as typed; the ids it lists go into the form at once, so the unsaved mark compares them. */
  editChatIds(text: string): void {
    if (this.form.form === null) return;
    this.state.set({ chatIdsText: text });
    this.editPlatform('telegram', { allowed_chat_ids: readChatIds(text).ids });
  }

  /** The typed chat-id text holds a piece that is no number (and so cannot be saved as typed). */
  chatIdsInvalid(): boolean {
    return readChatIds(this.state.get().chatIdsText).invalid.length > 0;
  }

  setReplyResult(value: boolean): void {
    this.editForm((form) => ({ ...form, reply_result: value }));
  }

  /** Asks the daemon to check the selected platform with its object as edited now. */
  async check(): Promise<void> {
    const form = this.form.form;
    if (form === null) return;
    const platform = this.state.get().platform;
    // The Telegram object carries the chat ids: a check of a list with a piece
    // left out would report on settings that are not the ones typed.
    if (platform === 'telegram') {
      const { invalid } = readChatIds(this.state.get().chatIdsText);
      if (invalid.length > 0) {
        this.state.set({ status: `❌ 验证失败：${invalidChatIdsText(invalid)}`, statusOk: false });
        return;
      }
    }
    const body = form[platform];
    this.state.set({ testing: true, status: '' });
    try {
      const response = await postJson(daemonUrl(`/im/test/${platform}`), body);
      const answer: unknown = await response.json();
      this.state.set({ status: checkResultText(answer), statusOk: checkSucceeded(answer) });
    } catch (reason) {
      this.state.set({ status: `❌ 验证失败：${errorText(reason)}`, statusOk: false });
    } finally {
      this.state.set({ testing: false });
    }
  }

  /** Saves all four platforms and the reply switch, then loads the stored section again. */
  async save(): Promise<void> {
    const edited = this.form.form;
    if (edited === null) return;
    // A piece that is no chat id is not dropped without a word: the save is refused, naming it.
    const sentText = this.state.get().chatIdsText;
    const { ids, invalid } = readChatIds(sentText);
    if (invalid.length > 0) {
      this.state.set({ status: `保存失败：${invalidChatIdsText(invalid)}`, statusOk: false });
      return;
    }
    const form = { ...edited, telegram: { ...edited.telegram, allowed_chat_ids: ids } };
    this.state.set({ saving: true, status: '' });
    this.errorLine.clear();
    try {
      await invoke('save_im_config', {
        replyResult: form.reply_result,
        telegram: asJson(form.telegram),
        lark: asJson(form.lark),
        dingtalk: asJson(form.dingtalk),
        whatsapp: asJson(form.whatsapp),
      });
      this.form.saved(form);
      this.state.set({ status: IM_SAVED_TEXT, statusOk: true });
      // The field shows the stored list only while it still holds the text
      // that was saved: ids typed while the save ran are the user's next edit.
      if (this.state.get().chatIdsText === sentText) this.state.set({ chatIdsText: formatChatIds(ids) });
      await this.reload();
    } catch (reason) {
      this.state.set({ status: `保存失败：${errorText(reason)}`, statusOk: false });
    } finally {
      this.state.set({ saving: false });
    }
  }
}

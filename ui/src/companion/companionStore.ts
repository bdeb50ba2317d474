// The state the companion's controls share and its task state machine: the
// modes, the one-task-at-a-time guard, the road of a typed task and of a flow
// command, the daemon's task and consent events. A plain object whose state
// lives in a `Store`, so the machine can be driven and checked without
// rendering; the screen reads it through `useStore` and redraws on every change. The voice parts read and write the
// call state here through `update` and move the machine with `finishTask`
// and `completeTurn`.

import { errorText, invoke, subscribe } from '../shared/bridge/client';
import type { EventPayload } from '../shared/bridge/events';
import { serviceFailureText } from '../shared/serviceFailure';
import { Store, type ReadableStore } from '../shared/store';
import type { AttachedImage, SlashCommand } from './chat/mentions';
import { collectMentions, flowSyncText, parseSlashCommand } from './chat/mentions';
import type { StoredMode } from './modes';
import { isBusy } from './modes';
import type { SpeechSequence } from './speech/speechOutput';

export interface CompanionState {
  mode: StoredMode;
  taskHint: string;
  taskInFlight: boolean;
  /**
   * The last task ended because the daemon's connection was lost: the pill
   * keeps saying so (the task hint) after the task, until the next one runs.
   */
  connectionLost: boolean;
  /** The program is restarting the background services: the daemon answers nothing until they are back. */
  servicesRestarting: boolean;
  pendingUtteranceId: string | null;
  turnAnswered: boolean;
  text: string;
  images: AttachedImage[];
  agentMode: string;
  consentOpen: boolean;
  consentMessage: string;
  consentRequestId: string | null;
  // The voice call and speech output keep their state here as well.
  callActive: boolean;
  holding: boolean;
  listening: boolean;
  callError: string;
  speaking: boolean;
  speechSequence: SpeechSequence;
}

export const INITIAL_STATE: CompanionState = {
  mode: 'resting',
  taskHint: '',
  taskInFlight: false,
  connectionLost: false,
  servicesRestarting: false,
  pendingUtteranceId: null,
  turnAnswered: false,
  text: '',
  images: [],
  agentMode: 'dsh',
  consentOpen: false,
  consentMessage: '',
  consentRequestId: null,
  callActive: false,
  holding: false,
  listening: false,
  callError: '',
  speaking: false,
  speechSequence: null,
};

export const COMPLETED_MS = 1800;
export const WAITING_MS = 150;
export const ATTACHMENT_ONLY_TEXT = '请分析附件并协助 vibe coding';
export const COLLECTION_DEFAULT_TEXT = '请完成合集任务';
export const CONSENT_DEFAULT_MESSAGE = 'Cursor 即将接管鼠标和键盘操作，是否允许？';
export const TOAST_TITLE_OK = 'Zavad · 任务完成';
export const TOAST_TITLE_FAILED = 'Zavad · 任务失败';
export const CONNECTION_LOST_HINT = 'Daemon 连接已断开';

/** What the user typed for a task, kept until the task is sent, to be put back if it is not. */
export interface Draft {
  text: string;
  images: AttachedImage[];
}

/**
 * The toast of a task that could not be sent, in the user's words: why, and
 * that the text waits in the field. A restart that ran while the task was on
 * its way is the reason, whatever the transport said.
 */
export function sendFailureToastBody(error: string, restarted: boolean): string {
  if (restarted) return '发送任务失败：服务正在重启。文字已留在输入框，重启完成后可再次发送。';
  return `发送任务失败：${serviceFailureText(error)}。文字已留在输入框，可再次发送。`;
}

/** Sends a turn of the voice call (text and image paths); supplied by the voice parts. */
export type UtteranceSender = (text: string, imagePaths: string[]) => void;

type Listener = (state: CompanionState) => void;

/**
 * A change of the typed text alone. The window and its voice parts pass it
 * to `useStore` as quiet: the field and the toolbar show the text, so a key
 * press redraws those two and not the whole window.
 */
export function onlyTextChanged(before: CompanionState, after: CompanionState): boolean {
  if (before.text === after.text) return false;
  const keys = Object.keys(after) as (keyof CompanionState)[];
  return keys.every((key) => key === 'text' || before[key] === after[key]);
}

export class CompanionStore implements ReadableStore<CompanionState> {
  private readonly values = new Store<CompanionState>({ ...INITIAL_STATE });
  private completedTimer: ReturnType<typeof setTimeout> | null = null;
  private waitingTimer: ReturnType<typeof setTimeout> | null = null;
  private socketAckTimer: ReturnType<typeof setTimeout> | null = null;
  private utteranceSender: UtteranceSender | null = null;
  // Each task started here gets a number, so a late answer of an earlier task
  // cannot clear the guard of the task that runs now.
  private taskSerial = 0;
  // Counts the restarts of the services begun, so that a send can tell
  // whether one began while it was on its way.
  private restartsBegun = 0;
  private disposed = false;

  get state(): CompanionState {
    return this.values.get();
  }

  /** The same state, for `useStore`: the screen reads the store directly. */
  get(): CompanionState {
    return this.values.get();
  }

  get busy(): boolean {
    return isBusy(this.state.mode);
  }

  subscribe(listener: Listener): () => void {
    return this.values.subscribe(listener);
  }

  /** Replaces fields of the state and tells the screen, even of a patch that changes nothing; after dispose nothing changes. */
  update(patch: Partial<CompanionState>): void {
    if (this.disposed) return;
    // Whatever starts a task (typed, a flow, a voice turn, the daemon's own)
    // makes the mode busy: the lost connection is then old news.
    if (patch.mode !== undefined && isBusy(patch.mode) && this.state.connectionLost) {
      patch = { ...patch, connectionLost: false };
    }
    this.values.set(patch);
  }

  setUtteranceSender(sender: UtteranceSender | null): void {
    this.utteranceSender = sender;
  }

  /** The voice call's pending acknowledgement timer; cancelled whenever a task or turn ends. */
  setSocketAckTimer(timer: ReturnType<typeof setTimeout> | null): void {
    this.cancelSocketAckTimer();
    this.socketAckTimer = timer;
  }

  cancelSocketAckTimer(): void {
    if (this.socketAckTimer !== null) clearTimeout(this.socketAckTimer);
    this.socketAckTimer = null;
  }

  cancelCompletedTimer(): void {
    if (this.completedTimer !== null) clearTimeout(this.completedTimer);
    this.completedTimer = null;
  }

  /** Listens to the daemon's task and consent events; answers the function that stops it. */
  listenToEvents(): () => void {
    const stops = [
      subscribe('companion-task-progress', (payload) => this.onTaskProgress(payload)),
      subscribe('companion-agent-started', (payload) => this.onAgentStarted(payload)),
      subscribe('companion-mkflow-done', (payload) => this.onMkflowDone(payload)),
      subscribe('companion-chat-done', (payload) => this.onChatDone(payload)),
      subscribe('companion-automation-consent', (payload) => this.onConsentRequest(payload)),
      subscribe('companion-socket-closed', () => this.onSocketClosed()),
      subscribe('companion-services-restarting', (payload) => this.onServicesRestarting(payload)),
    ];
    return () => {
      for (const stop of stops) stop();
    };
  }

  /** Stops every timer; later answers change nothing. */
  dispose(): void {
    this.cancelCompletedTimer();
    this.cancelSocketAckTimer();
    this.cancelWaitingTimer();
    this.disposed = true;
    this.values.clearListeners();
  }

  /** The end of every task and turn. */
  finishTask(ok: boolean): void {
    this.cancelCompletedTimer();
    this.cancelSocketAckTimer();
    if (ok) {
      this.update({ pendingUtteranceId: null, mode: 'completed' });
      // Whether a call is on is read when the timer fires: a call started or
      // ended within the 1800 ms decides the mode that follows.
      this.completedTimer = setTimeout(() => {
        this.completedTimer = null;
        this.update({ mode: this.state.callActive ? 'conversation' : 'resting' });
      }, COMPLETED_MS);
    } else {
      this.update({ pendingUtteranceId: null, mode: this.state.callActive ? 'conversation' : 'resting' });
    }
  }

  /** The end of a task reported by the daemon: the first completion wins. */
  completeTurn(ok: boolean, id: string): void {
    const pending = this.state.pendingUtteranceId;
    if (id !== '' && pending !== null && pending !== id) return;
    if (!this.state.taskInFlight && !this.busy) return;
    this.update({ taskInFlight: false, pendingUtteranceId: null });
    this.finishTask(ok);
  }

  /** The send button and the chat input's submit. */
  submitTask(workspace: string): void {
    const { text: raw, images, callActive, taskInFlight } = this.state;
    const text = raw.trim();
    const { imagePaths, filePaths } = collectMentions(raw, workspace, images);
    if (text === '' && imagePaths.length === 0 && filePaths.length === 0) return;
    // Nothing typed is thrown away unsent: while a task runs the text stays in the field.
    if (this.busy || taskInFlight) return;
    const command = parseSlashCommand(text);
    const draft: Draft = { text: raw, images };
    this.update({ text: '', images: [] });
    if (callActive) {
      this.utteranceSender?.(text || ATTACHMENT_ONLY_TEXT, imagePaths);
      return;
    }
    if (command !== null) {
      void this.runFlowCommand(command, imagePaths, filePaths, draft);
      return;
    }
    void this.sendTypedTask(text, imagePaths, filePaths, false, draft);
  }

  /**
   * The road of a typed task, from sending to its toast. A task that could
   * not be sent puts its draft (the text as typed) back into the field.
   */
  async sendTypedTask(
    text: string,
    imagePaths: string[],
    filePaths: string[],
    spoken: boolean,
    draft: Draft | null = null,
  ): Promise<void> {
    if (spoken && this.state.callActive) {
      this.utteranceSender?.(text, imagePaths);
      return;
    }
    const trimmed = text.trim();
    const images = imagePaths.filter((p) => p.trim() !== '');
    const files = filePaths.filter((p) => p.trim() !== '');
    if ((trimmed === '' && images.length === 0 && files.length === 0) || this.state.taskInFlight) return;
    const serial = this.beginTask();
    const restartsBefore = this.restartsBegun;
    const parts: string[] = [];
    if (trimmed !== '') parts.push(trimmed);
    if (files.length > 0) parts.push(`${files.length} 个文件`);
    if (images.length > 0) parts.push(`${images.length} 张图片`);
    this.update({ taskHint: parts.length > 0 ? parts.join(' · ') : '发送任务', mode: 'waiting', holding: false });
    this.waitingTimer = setTimeout(() => {
      this.waitingTimer = null;
      // A task that ended within the short wait keeps the mode it ended in.
      if (this.state.mode === 'waiting') this.update({ mode: 'executing' });
    }, WAITING_MS);
    try {
      const reply = await invoke('companion_send_message', {
        text: trimmed || ATTACHMENT_ONLY_TEXT,
        imagePaths: images,
        filePaths: files,
      });
      const ok = reply.ok === true;
      const body = (reply.reply ?? '').trim() || (ok ? '任务已完成。' : '任务执行失败。');
      this.showTaskResultToast(body, ok);
      this.finishIfCurrent(serial, ok);
    } catch (reason) {
      const error = errorText(reason);
      console.warn('[companion] send task failed:', error);
      const restarted = this.state.servicesRestarting || this.restartsBegun !== restartsBefore;
      this.showTaskResultToast(sendFailureToastBody(error, restarted), false);
      this.finishIfCurrent(serial, false);
      if (draft !== null) this.putBack(draft);
    } finally {
      this.endTask(serial);
    }
  }

  /** A flow or collection command; its end is reported by the daemon. */
  async runFlowCommand(
    command: SlashCommand,
    imagePaths: string[],
    filePaths: string[],
    draft: Draft | null = null,
  ): Promise<void> {
    const serial = this.beginTask();
    const prompt = command.prompt.trim();
    try {
      if (command.isCollection) {
        this.update({ taskHint: `合集任务：${command.flow}`, mode: 'executing', holding: false });
        try {
          await invoke('mkflow_collection_run', { id: command.flow, text: prompt || COLLECTION_DEFAULT_TEXT });
        } catch (reason) {
          console.error('[collection] failed:', errorText(reason));
          if (serial === this.taskSerial) this.update({ taskHint: '合集启动失败' });
          this.finishIfCurrent(serial, false);
          if (draft !== null) this.putBack(draft);
        }
        return;
      }
      this.update({ taskHint: `执行 mkflow: ${command.flow}`, mode: 'executing', holding: false });
      invoke('companion_send_message', { text: flowSyncText(command.flow, prompt), imagePaths, filePaths }).catch(
        (reason: unknown) => console.error('[mkflow] agent sync failed:', errorText(reason)),
      );
      try {
        await invoke('mkflow_execute', { flow: command.flow, text: prompt });
      } catch (reason) {
        console.error('[mkflow] execute failed:', errorText(reason));
        this.finishIfCurrent(serial, false);
        if (draft !== null) this.putBack(draft);
      }
    } finally {
      this.endTask(serial);
    }
  }

  showTaskResultToast(body: string, ok: boolean): void {
    invoke('show_task_toast', { title: ok ? TOAST_TITLE_OK : TOAST_TITLE_FAILED, body, ok }).catch(
      (reason: unknown) => console.error('[companion] show task toast failed:', errorText(reason)),
    );
  }

  onTaskProgress(payload: EventPayload<'companion-task-progress'>): void {
    const message = (payload?.message ?? '').trim();
    const patch: Partial<CompanionState> = {};
    if (message !== '') patch.taskHint = message;
    if (this.state.mode !== 'completed') patch.mode = 'executing';
    this.update(patch);
  }

  onAgentStarted(payload: EventPayload<'companion-agent-started'>): void {
    const text = (payload?.text ?? '').trim();
    const patch: Partial<CompanionState> = {};
    if (text !== '') patch.taskHint = text;
    if (!this.busy) patch.mode = 'executing';
    this.update(patch);
  }

  onMkflowDone(payload: EventPayload<'companion-mkflow-done'>): void {
    const ok = payload?.ok === true;
    const message = (payload?.message ?? '').trim();
    if (message !== '') this.update({ taskHint: ok ? '任务完成' : message });
    else if (ok) this.update({ taskHint: '任务完成' });
    this.finishTask(ok);
  }

  onChatDone(payload: EventPayload<'companion-chat-done'>): void {
    this.cancelSocketAckTimer();
    this.update({ turnAnswered: true });
    this.completeTurn(payload?.ok === true, payload?.utterance_id ?? '');
  }

  onConsentRequest(payload: EventPayload<'companion-automation-consent'>): void {
    const requestId = payload?.request_id ?? '';
    if (requestId === '') return;
    const shown = this.state.consentRequestId;
    // The daemon waits for every request it makes: one that nobody can see
    // any more is refused rather than left hanging.
    if (this.state.consentOpen && shown !== null && shown !== requestId) this.sendConsent(shown, false);
    this.update({
      consentRequestId: requestId,
      consentMessage: (payload?.message ?? '').trim() || CONSENT_DEFAULT_MESSAGE,
      consentOpen: true,
    });
  }

  /**
   * The daemon's connection ended. A task it was running can no longer
   * report its end, so the task is over as a failed one is; a late answer of
   * its command belongs to a task that is over and ends nothing.
   */
  onSocketClosed(): void {
    if (!this.busy && !this.state.taskInFlight) return;
    this.taskSerial += 1;
    this.cancelWaitingTimer();
    this.update({ taskInFlight: false, taskHint: CONNECTION_LOST_HINT });
    this.finishTask(false);
    this.update({ connectionLost: true });
  }

  onServicesRestarting(payload: EventPayload<'companion-services-restarting'>): void {
    const restarting = payload?.restarting === true;
    if (restarting && !this.state.servicesRestarting) this.restartsBegun += 1;
    this.update({ servicesRestarting: restarting });
  }

  /**
   * Puts a draft that was not sent back into the field. The field is locked
   * while a task is on its way, so it is empty then; should something have
   * come into it meanwhile, that stays, after the draft.
   */
  private putBack(draft: Draft): void {
    const { text, images } = this.state;
    const kept = text.trim() === '' ? draft.text : `${draft.text} ${text}`;
    const paths = new Set(draft.images.map((image) => image.path));
    this.update({ text: kept, images: [...draft.images, ...images.filter((image) => !paths.has(image.path))] });
  }

  answerConsent(granted: boolean): void {
    const requestId = this.state.consentRequestId;
    this.update({ consentRequestId: null, consentOpen: false, consentMessage: '' });
    if (requestId !== null) this.sendConsent(requestId, granted);
  }

  private sendConsent(requestId: string, granted: boolean): void {
    invoke('companion_automation_consent_response', { requestId, granted }).catch((reason: unknown) =>
      console.error('[automation] consent response failed:', errorText(reason)),
    );
  }

  private beginTask(): number {
    this.taskSerial += 1;
    this.cancelCompletedTimer();
    this.cancelWaitingTimer();
    this.update({ taskInFlight: true });
    return this.taskSerial;
  }

  private cancelWaitingTimer(): void {
    if (this.waitingTimer !== null) clearTimeout(this.waitingTimer);
    this.waitingTimer = null;
  }

  /** The end of a task started here, unless a lost connection ended it already. */
  private finishIfCurrent(serial: number, ok: boolean): void {
    if (serial === this.taskSerial) this.finishTask(ok);
  }

  private endTask(serial: number): void {
    if (serial === this.taskSerial) this.update({ taskInFlight: false });
  }
}

// The voice call of the companion: starting and ending it, the talk
// control's held state, routing each spoken (or typed) turn to the daemon
// over HTTP or over the companion socket, and the daemon's voice events that
// end a turn. The companion screen owns the task state a turn moves through
// and hands it in as a TurnHost.

import { errorText, invoke } from '../../shared/bridge/client';
import type { EventPayload } from '../../shared/bridge/events';
import { Store } from '../../shared/store';
import type { SpeechOutput } from '../speech/speechOutput';

export type CompanionMode = 'resting' | 'waiting' | 'executing' | 'completed' | 'conversation';

/** The companion screen's task state that a voice turn reads and sets. */
export interface TurnHost {
  agentMode(): string;
  mode(): CompanionMode;
  setMode(mode: CompanionMode): void;
  setTaskHint(text: string): void;
  taskInFlight(): boolean;
  setTaskInFlight(value: boolean): void;
  pendingUtteranceId(): string;
  setPendingUtteranceId(id: string): void;
  turnAnswered(): boolean;
  setTurnAnswered(value: boolean): void;
  cancelCompletedTimer(): void;
  /** Holds the pending socket fall-back (at most one); every finished task cancels it. */
  setSocketAckTimer(timer: ReturnType<typeof setTimeout> | null): void;
  cancelSocketAckTimer(): void;
  finishTask(ok: boolean): void;
  /** Ends the turn in flight; ignored when `id` differs from a pending utterance id. */
  completeTurn(ok: boolean, id?: string): void;
}

export interface VoiceCallState {
  callActive: boolean;
  holding: boolean;
  listening: boolean;
  callError: string;
}

/** Where the call's own state lives: inside the VoiceCall, or in the screen's store. */
export interface CallStateStore {
  get(): VoiceCallState;
  set(change: Partial<VoiceCallState>): void;
}

export const GREETING = '你好，我是Zavad，有什么可以帮你的吗？';
export const RESTART_HINT = '后台服务未启动，请重启应用或托盘「重启服务」';
export const SOCKET_ACK_TIMEOUT_MS = 4000;
export const SPEECH_POLL_MS = 200;
export const SPEECH_TAIL_WAIT_MS = 150;

/** Spoken turns of these agent modes go over the companion socket. */
export function isSocketRoute(agentMode: string): boolean {
  return agentMode === 'mcp' || agentMode === 'cursor';
}

/** The call error line's text for a failed start or stop. */
export function callFailureText(reason: unknown): string {
  const text = typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : '';
  const failure = text === '' ? '语音服务不可用' : text;
  return failure.includes('Daemon') ? RESTART_HINT : failure;
}

/** The call error line's text for a recognition error. */
export function recognitionErrorText(text: string): string {
  if (text === 'service-not-allowed') return '桌面端改用系统麦克风识别，请检查麦克风权限';
  const lower = text.toLowerCase();
  if (lower.includes('timed out') || lower.includes('timeout') || lower.includes('connection failed')) {
    return '语音识别连接超时，请检查网络后重试';
  }
  return text;
}

/**
 * The rule that ends a turn, for screens implementing `TurnHost.completeTurn`:
 * nothing happens when `id` names another utterance than the pending one, nor
 * when no task is in flight and the mode is neither waiting nor executing.
 * So the first of a turn's completions wins and later ones are ignored.
 */
export function completeTurnRule(host: Omit<TurnHost, 'completeTurn'>, ok: boolean, id?: string): void {
  const pending = host.pendingUtteranceId();
  if (id !== undefined && id !== '' && pending !== '' && id !== pending) return;
  const mode = host.mode();
  if (!host.taskInFlight() && mode !== 'waiting' && mode !== 'executing') return;
  host.setTaskInFlight(false);
  host.setPendingUtteranceId('');
  host.finishTask(ok);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class VoiceCall {
  // The call's state when no store is handed in; `subscribe` hears of this
  // one only, since a screen that hands in its store follows that store.
  private readonly own = new Store<VoiceCallState>({ callActive: false, holding: false, listening: false, callError: '' });
  private readonly store: CallStateStore;
  private disposed = false;

  constructor(
    private readonly host: TurnHost,
    private readonly speech: SpeechOutput,
    store?: CallStateStore,
  ) {
    this.store = store ?? this.own;
  }

  private get state(): VoiceCallState {
    return this.store.get();
  }

  get current(): VoiceCallState {
    return this.state;
  }

  subscribe(listener: (state: VoiceCallState) => void): () => void {
    return this.own.subscribe(listener);
  }

  /** `callActive`, the mode neither waiting nor executing, and no speech playing. */
  recognitionAllowed(): boolean {
    const mode = this.host.mode();
    return this.state.callActive && mode !== 'waiting' && mode !== 'executing' && !this.speech.current.speaking;
  }

  async toggleCall(): Promise<void> {
    if (this.state.callActive) await this.endCall();
    else await this.startCall();
  }

  /** The talk control's held state; pressing it clears the call error. */
  setHolding(holding: boolean): void {
    this.set(holding ? { holding, callError: '' } : { holding });
  }

  setListening(listening: boolean): void {
    this.set({ listening });
  }

  showRecognitionError(text: string): void {
    if (!this.state.callActive) return;
    this.set({ callError: recognitionErrorText(text) });
  }

  /** Sends one voice turn by the route of the agent mode. */
  async sendUtterance(rawText: string, imagePaths: string[] = []): Promise<void> {
    const text = rawText.trim();
    if (text === '' || this.host.taskInFlight()) return;
    this.host.setTaskInFlight(true);
    this.host.setTurnAnswered(false);
    this.host.cancelCompletedTimer();
    this.cancelSocketAck();
    this.host.setTaskHint(text);
    this.host.setMode('waiting');
    this.set({ holding: false });
    try {
      if (!isSocketRoute(this.host.agentMode())) {
        await this.sendUtteranceOverHttp(text, imagePaths);
        return;
      }
      let online = false;
      try {
        online = (await invoke('companion_socket_status')) === true;
      } catch {
        online = false;
      }
      if (!online) {
        await this.sendUtteranceOverHttp(text, imagePaths);
        return;
      }
      await invoke('companion_voice_stt', { partial: false, text });
      const timer = setTimeout(() => {
        this.host.setSocketAckTimer(null);
        if (this.disposed) return;
        const host = this.host;
        if (host.taskInFlight() && host.pendingUtteranceId() === '' && !host.turnAnswered() && host.mode() === 'waiting') {
          console.warn('[voice] socket ack timeout, falling back to HTTP');
          void this.sendUtteranceOverHttp(text, imagePaths);
        }
      }, SOCKET_ACK_TIMEOUT_MS);
      this.host.setSocketAckTimer(timer);
    } catch (error) {
      console.error('[voice] send utterance failed:', errorText(error));
      this.host.finishTask(false);
      this.host.setTaskInFlight(false);
    }
  }

  /** The HTTP route: the shell posts the turn and the daemon speaks the reply itself. */
  async sendUtteranceOverHttp(rawText: string, imagePaths: string[] = []): Promise<void> {
    const text = rawText.trim();
    if (text === '' || this.host.turnAnswered()) return;
    this.host.setMode('executing');
    const poll = setInterval(() => void this.speech.pollDaemonSpeech(), SPEECH_POLL_MS);
    try {
      const reply = await invoke('voice_process_utterance', imagePaths.length > 0 ? { text, imagePaths } : { text });
      while (!this.disposed && (await this.daemonSpeaking())) {
        await this.speech.pollDaemonSpeech();
        await sleep(SPEECH_TAIL_WAIT_MS);
      }
      this.speech.update({ speaking: false, speechSequence: null });
      const id = typeof reply?.task_id === 'string' && reply.task_id !== '' ? reply.task_id : undefined;
      this.host.completeTurn(reply?.ok === true, id);
    } catch (error) {
      console.error('[voice] utterance failed:', errorText(error));
      this.host.completeTurn(false);
    } finally {
      clearInterval(poll);
      this.speech.update({ speaking: false });
    }
  }

  onUtteranceAccepted(payload: EventPayload<'companion-voice-utterance-accepted'>): void {
    this.cancelSocketAck();
    const id = typeof payload.utterance_id === 'string' ? payload.utterance_id : '';
    if (id !== '') this.host.setPendingUtteranceId(id);
    if (payload.ok === true) {
      this.host.setMode('executing');
      return;
    }
    this.host.setTaskInFlight(false);
    this.host.setPendingUtteranceId('');
    if (typeof payload.error === 'string' && payload.error !== '') console.warn('[voice] relay failed:', payload.error);
    this.host.finishTask(false);
  }

  /** `companion-voice-turn-done` and `companion-chat-done`. */
  onTurnDone(payload: { utterance_id?: string; ok?: boolean }): void {
    this.cancelSocketAck();
    this.host.setTurnAnswered(true);
    const id = typeof payload.utterance_id === 'string' && payload.utterance_id !== '' ? payload.utterance_id : undefined;
    this.host.completeTurn(payload.ok === true, id);
  }

  /** `companion-voice-speak` and `companion-voice-tts-start`: the daemon answers the turn in flight. */
  onDaemonSpeech(): void {
    if (!this.host.taskInFlight()) return;
    this.host.setTurnAnswered(true);
    this.cancelSocketAck();
  }

  /** The screen goes away: the pending fall-back is cancelled and nothing more is sent. */
  dispose(): void {
    this.disposed = true;
    this.cancelSocketAck();
    this.own.clearListeners();
  }

  private async startCall(): Promise<void> {
    this.set({ callError: '' });
    try {
      await invoke('voice_call_start');
    } catch (error) {
      this.set({ callError: callFailureText(error), callActive: false });
      this.host.setMode('resting');
      return;
    }
    this.set({ callActive: true });
    // A finished task's `completed` must not end in `resting` during the call.
    this.host.cancelCompletedTimer();
    this.host.setMode('conversation');
    this.speech.resetQueue();
    this.speech.update({ speechSequence: 'greetings' });
    this.speech.speakText(GREETING, 'greetings').catch((error: unknown) => {
      console.error('[voice] greeting failed:', errorText(error));
    });
  }

  private async endCall(): Promise<void> {
    this.set({ callError: '' });
    this.speech.resetQueue();
    try {
      await invoke('voice_call_stop');
    } catch (error) {
      this.set({ callError: callFailureText(error), callActive: false });
      this.host.setMode('resting');
      return;
    }
    this.set({ callActive: false, holding: false, listening: false });
    this.speech.update({ speaking: false, speechSequence: null });
    this.host.cancelCompletedTimer();
    this.host.setTaskInFlight(false);
    this.host.setPendingUtteranceId('');
    this.host.setMode('resting');
  }

  private async daemonSpeaking(): Promise<boolean> {
    try {
      return (await invoke('voice_tts_active')) === true;
    } catch {
      return false;
    }
  }

  private cancelSocketAck(): void {
    this.host.cancelSocketAckTimer();
  }

  private set(change: Partial<VoiceCallState>): void {
    const current = this.state;
    const same = (Object.keys(change) as (keyof VoiceCallState)[]).every((k) => change[k] === current[k]);
    if (!same) this.store.set(change);
  }
}

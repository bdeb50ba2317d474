// Speech recognition by the shell: listening starts when the talk control is
// pressed while recognition is allowed, and stops (returning the heard text)
// when it is released. A hold that outlives the permission loses its
// utterance and does not start listening again.

import { errorText, invoke } from '../../shared/bridge/client';

export interface NativeSttCallbacks {
  onFinal: (text: string) => void;
  onError: (text: string) => void;
  onListeningChange: (listening: boolean) => void;
}

interface SttAnswer {
  ok?: unknown;
  text?: unknown;
  error?: unknown;
  message?: unknown;
}

function firstText(...values: unknown[]): string {
  for (const value of values) {
    if (typeof value === 'string' && value !== '') return value;
  }
  return '';
}

export class NativeStt {
  private allowed: boolean | null = null;
  private holding = false;
  // The current hold asked the recognizer to start.
  private started = false;
  // The current hold lost its recognition when the permission ended.
  private lost = false;
  // Counts holds, so a start answer that arrives after its hold ended is not believed.
  private hold = 0;
  private disposed = false;

  constructor(private readonly callbacks: NativeSttCallbacks) {}

  /** Follows the permission and the talk control; call on every change of either. */
  update(allowed: boolean, holding: boolean): void {
    if (this.disposed) return;
    const first = this.allowed === null;
    const wasAllowed = this.allowed === true;
    const wasHolding = this.holding;
    this.allowed = allowed;
    this.holding = holding;

    if (first || (wasAllowed && !allowed)) {
      if (holding && this.started) this.lost = true;
      this.started = false;
      invoke('companion_stt_stop').catch(() => {});
      this.callbacks.onListeningChange(false);
    }

    if (holding && !wasHolding) {
      this.hold += 1;
      this.started = false;
      this.lost = false;
      if (allowed) this.start(this.hold);
      return;
    }
    if (!holding && wasHolding) {
      const needsStop = allowed && (this.started || this.lost);
      this.started = false;
      this.lost = false;
      this.hold += 1;
      if (needsStop) this.stop();
    }
  }

  dispose(): void {
    this.disposed = true;
  }

  private start(hold: number): void {
    this.started = true;
    invoke('companion_stt_start', { continuous: false }).then(
      (answer) => {
        if (this.disposed) return;
        const reply = (answer ?? {}) as SttAnswer;
        if (reply.ok !== true) {
          this.callbacks.onError(firstText(reply.message, reply.error) || '麦克风启动失败');
          this.callbacks.onListeningChange(false);
          return;
        }
        if (hold === this.hold) this.callbacks.onListeningChange(true);
      },
      (reason: unknown) => {
        if (this.disposed) return;
        this.callbacks.onError(errorText(reason) || '麦克风启动失败');
        this.callbacks.onListeningChange(false);
      },
    );
  }

  private stop(): void {
    invoke('companion_stt_stop').then(
      (answer) => {
        if (this.disposed) return;
        const reply = (answer ?? {}) as SttAnswer;
        this.callbacks.onListeningChange(false);
        if (reply.ok === true) {
          const text = typeof reply.text === 'string' ? reply.text.trim() : '';
          if (text !== '') this.callbacks.onFinal(text);
          return;
        }
        if (reply.error === 'NO_SPEECH') return;
        this.callbacks.onError(firstText(reply.message, reply.error) || '语音识别失败');
      },
      (reason: unknown) => {
        if (this.disposed) return;
        this.callbacks.onListeningChange(false);
        this.callbacks.onError(errorText(reason) || '语音识别失败');
      },
    );
  }
}

// The companion's speech: a queue of texts spoken one after another through
// the TTS proxy (the shell speaks a text when that fails), duplicates of the
// daemon's pushes suppressed, interrupts, acknowledgements to the daemon, and
// the display of the daemon's own speech. One instance per companion screen;
// everything runs on the page's thread.

import { errorText, invoke } from '../../shared/bridge/client';
import { Store, type ReadableStore } from '../../shared/store';
import { AvatarGate } from './avatarGate';
import { TtsPlayer, type PlaybackCallbacks } from './ttsPlayer';

export type SpeechSequence = 'speaking' | 'greetings' | null;

export interface SpeechState {
  /** Speech audio is playing. */
  speaking: boolean;
  /** Which avatar sequence the current speech uses. */
  speechSequence: SpeechSequence;
}

export interface SpeakOptions {
  speakId?: string;
  utteranceId?: string;
  interrupt?: boolean;
  sequence?: Exclude<SpeechSequence, null>;
}

/** Texts repeated within this window are spoken once. */
export const DUPLICATE_WINDOW_MS = 12000;
/** Both duplicate tables are emptied when they grow past this many entries. */
export const DUPLICATE_TABLE_LIMIT = 256;

interface Entry {
  text: string;
  speakId: string;
  sequence: Exclude<SpeechSequence, null>;
}

/** What plays a text (the TTS proxy's Web Audio playback in the program). */
export interface SpeechPlayer {
  speak(text: string, callbacks?: PlaybackCallbacks): Promise<void>;
  stop(): void;
}

export interface SpeechOutputOptions {
  player?: SpeechPlayer;
  avatar?: AvatarGate;
  now?: () => number;
}

export class SpeechOutput implements ReadableStore<SpeechState> {
  readonly avatar: AvatarGate;
  private readonly player: SpeechPlayer;
  private readonly now: () => number;
  private readonly store = new Store<SpeechState>({ speaking: false, speechSequence: null });
  private queue: Entry[] = [];
  private running = false;
  private disposed = false;
  private readonly seenSpeakIds = new Set<string>();
  private readonly recentTexts = new Map<string, number>();

  constructor(options: SpeechOutputOptions = {}) {
    this.player = options.player ?? new TtsPlayer();
    this.avatar = options.avatar ?? new AvatarGate();
    this.now = options.now ?? Date.now;
  }

  get current(): SpeechState {
    return this.store.get();
  }

  /** The same state, for `useStore`: the screen reads the store directly. */
  get(): SpeechState {
    return this.store.get();
  }

  /** Calls `listener` on every change of the state; returns the way to stop. */
  subscribe(listener: (state: SpeechState) => void): () => void {
    return this.store.subscribe(listener);
  }

  /** Sets the state as the voice call needs it (its end clears both); a change that changes nothing is told to nobody. */
  update(change: Partial<SpeechState>): void {
    const current = this.store.get();
    const next = { ...current, ...change };
    if (next.speaking === current.speaking && next.speechSequence === current.speechSequence) return;
    this.store.set(change);
  }

  /** Queues one text; duplicates are acknowledged at once and not spoken. */
  enqueueSpeak(rawText: string, options: SpeakOptions = {}): void {
    if (this.disposed) return;
    const text = rawText.trim();
    const speakId = options.speakId ?? '';
    const utteranceId = options.utteranceId ?? '';
    if (options.interrupt === true) {
      this.stopAll();
      if (text === '') return;
    } else if (text === '') {
      return;
    }
    if (this.isDuplicate(text, speakId, utteranceId)) {
      this.acknowledge(speakId);
      return;
    }
    this.queue.push({ text, speakId, sequence: options.sequence ?? 'speaking' });
    this.pump();
  }

  /** Stops the current speech, asks the daemon to stop its own, empties the queue and both tables. */
  resetQueue(): void {
    this.stopAll();
  }

  /** Speaks one text now: through the TTS proxy, else through the shell. Rejects when both failed. */
  async speakText(rawText: string, sequence: Exclude<SpeechSequence, null> = 'speaking'): Promise<void> {
    const text = rawText.trim();
    if (text === '') return;
    this.update({ speechSequence: sequence });
    try {
      await this.avatar.wait();
      try {
        await this.player.speak(text, {
          onStart: () => this.update({ speechSequence: sequence, speaking: true }),
          onStop: () => this.update({ speaking: false }),
        });
      } catch (error) {
        console.error('[voice] WebAudio TTS failed, fallback to system playback:', errorText(error));
        await this.speakViaShell(text, sequence);
      }
    } finally {
      this.update({ speechSequence: null, speaking: false });
    }
  }

  /** The shell synthesizes and plays the text; resolves once it has played. */
  async speakViaShell(text: string, sequence: Exclude<SpeechSequence, null>): Promise<void> {
    this.update({ speechSequence: sequence });
    try {
      await this.avatar.wait();
      this.update({ speechSequence: sequence, speaking: true });
      await invoke('tts_speak', { text });
    } finally {
      this.update({ speechSequence: null, speaking: false });
    }
  }

  /** Shows the daemon's own speech while it reports speaking, clears it when it stops. */
  async pollDaemonSpeech(): Promise<void> {
    let active = false;
    try {
      active = (await invoke('voice_tts_active')) === true;
    } catch {
      active = false;
    }
    if (active) {
      const sequence = this.current.speechSequence ?? 'speaking';
      await this.avatar.wait();
      this.update({ speechSequence: sequence, speaking: true });
    } else if (this.current.speechSequence !== 'greetings') {
      this.update({ speechSequence: null, speaking: false });
    }
  }

  /** The daemon begins to speak by itself. */
  async daemonSpeechStarted(): Promise<void> {
    const before = this.current.speechSequence;
    const sequence = before ?? 'speaking';
    await this.avatar.wait();
    const now = this.current.speechSequence;
    if (now !== before && now !== sequence) return;
    this.update({ speechSequence: sequence, speaking: true });
  }

  /** The daemon's own speech has ended; the greeting is left alone. */
  daemonSpeechEnded(): void {
    if (this.current.speechSequence === 'greetings') return;
    this.update({ speechSequence: null, speaking: false });
  }

  /** The screen goes away: nothing more is spoken. */
  dispose(): void {
    this.disposed = true;
    this.queue = [];
    this.player.stop();
    this.store.clearListeners();
  }

  private stopAll(): void {
    this.player.stop();
    invoke('tts_stop').catch(() => {});
    this.queue = [];
    this.seenSpeakIds.clear();
    this.recentTexts.clear();
  }

  private isDuplicate(text: string, speakId: string, utteranceId: string): boolean {
    if (speakId !== '') {
      if (this.seenSpeakIds.has(speakId)) return true;
      this.seenSpeakIds.add(speakId);
      if (this.seenSpeakIds.size > DUPLICATE_TABLE_LIMIT) this.seenSpeakIds.clear();
    }
    const keys = [`${utteranceId}:${text}`, `text:${text}`];
    const now = this.now();
    for (const key of keys) {
      const at = this.recentTexts.get(key);
      if (at !== undefined && now - at < DUPLICATE_WINDOW_MS) return true;
    }
    for (const key of keys) this.recentTexts.set(key, now);
    if (this.recentTexts.size > DUPLICATE_TABLE_LIMIT) this.recentTexts.clear();
    return false;
  }

  private acknowledge(speakId: string): void {
    if (speakId === '') return;
    invoke('companion_voice_speak_done', { speakId }).catch(() => {});
  }

  private pump(): void {
    if (this.running) return;
    this.running = true;
    void (async () => {
      try {
        for (let entry = this.queue.shift(); entry !== undefined; entry = this.queue.shift()) {
          try {
            await this.speakText(entry.text, entry.sequence);
          } catch (error) {
            console.error('[voice] speak queue failed:', errorText(error));
          }
          if (!this.disposed) this.acknowledge(entry.speakId);
        }
      } finally {
        this.running = false;
      }
    })();
  }
}

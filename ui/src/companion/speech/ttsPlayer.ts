// Plays one text through the local TTS proxy with Web Audio. Only one such
// playback sounds at a time: a new one, an interrupt or a reset stops the
// current one at once.

import { postJson, ttsUrl } from '../../shared/localServices';

/** The body of a POST to the TTS proxy's /tts; the page always sends these values. */
export interface TtsRequest {
  text: string;
  voice: string;
  rate: string;
  pitch: string;
}

export function ttsRequest(text: string): TtsRequest {
  return { text, voice: 'zh-CN-XiaoxiaoNeural', rate: '+10%', pitch: '+2Hz' };
}

export interface PlaybackCallbacks {
  onStart?: () => void;
  onStop?: () => void;
}

type AudioContextFactory = () => AudioContext;

function defaultAudioContext(): AudioContext {
  const Ctor =
    window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  if (Ctor === undefined) throw new Error('Web Audio unavailable');
  return new Ctor();
}

function closeQuietly(context: AudioContext): void {
  try {
    context.close().catch(() => {});
  } catch {
    // An already closed context has nothing left to release.
  }
}

export class TtsPlayer {
  // Bumped by every stop: a playback still fetching or decoding when it
  // changes never starts.
  private generation = 0;
  private stopCurrent: (() => void) | null = null;

  constructor(private readonly createContext: AudioContextFactory = defaultAudioContext) {}

  /** Stops the current playback (and any that is still being prepared). */
  stop(): void {
    this.generation += 1;
    const stop = this.stopCurrent;
    this.stopCurrent = null;
    stop?.();
  }

  /**
   * Fetches the whole audio of `text`, decodes and plays it. Resolves when it
   * has played to its end or was stopped; rejects when the proxy cannot be
   * reached, answers outside 2xx, the audio cannot be decoded or not started.
   */
  async speak(text: string, callbacks: PlaybackCallbacks = {}): Promise<void> {
    this.stop();
    const generation = this.generation;
    const response = await postJson(ttsUrl('/tts'), ttsRequest(text));
    if (!response.ok) throw new Error(`TTS HTTP ${response.status}`);
    const data = await response.arrayBuffer();
    if (generation !== this.generation) return;

    const context = this.createContext();
    let buffer: AudioBuffer;
    try {
      buffer = await context.decodeAudioData(data);
      if (generation !== this.generation) {
        closeQuietly(context);
        return;
      }
      if (context.state === 'suspended') await context.resume();
    } catch (error) {
      closeQuietly(context);
      throw error;
    }
    if (generation !== this.generation) {
      closeQuietly(context);
      return;
    }

    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);

    await new Promise<void>((resolve, reject) => {
      let ended = false;
      const end = (): void => {
        if (ended) return;
        ended = true;
        if (this.stopCurrent === stopNow) this.stopCurrent = null;
        callbacks.onStop?.();
        closeQuietly(context);
        resolve();
      };
      const stopNow = (): void => {
        try {
          source.stop();
        } catch {
          // A source that never started or already ended has nothing to stop.
        }
        end();
      };
      source.onended = end;
      this.stopCurrent = stopNow;
      try {
        source.start();
      } catch (error) {
        ended = true;
        if (this.stopCurrent === stopNow) this.stopCurrent = null;
        closeQuietly(context);
        reject(error);
        return;
      }
      callbacks.onStart?.();
    });
  }
}

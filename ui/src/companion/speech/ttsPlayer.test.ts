import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../../testing/fakeBridge';
import { SpeechOutput } from './speechOutput';
import { TtsPlayer } from './ttsPlayer';

interface FakeSource {
  buffer: unknown;
  onended: (() => void) | null;
  started: boolean;
  stopped: boolean;
  connect: (node: unknown) => void;
  start: () => void;
  stop: () => void;
}

class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  static decodeFails = false;
  state: 'suspended' | 'running' | 'closed' = 'suspended';
  readonly destination = { kind: 'destination' };
  readonly sources: FakeSource[] = [];
  connectedTo: unknown = null;
  decoded: ArrayBuffer | null = null;

  constructor() {
    FakeAudioContext.made.push(this);
  }

  decodeAudioData(data: ArrayBuffer): Promise<unknown> {
    this.decoded = data;
    return FakeAudioContext.decodeFails ? Promise.reject(new Error('EncodingError')) : Promise.resolve({ duration: 1 });
  }

  resume(): Promise<void> {
    this.state = 'running';
    return Promise.resolve();
  }

  close(): Promise<void> {
    this.state = 'closed';
    return Promise.resolve();
  }

  createBufferSource(): FakeSource {
    const context = this;
    const source: FakeSource = {
      buffer: null,
      onended: null,
      started: false,
      stopped: false,
      connect(node) {
        context.connectedTo = node;
      },
      start() {
        this.started = true;
      },
      stop() {
        this.stopped = true;
      },
    };
    this.sources.push(source);
    return source;
  }

  /** The audio played to its last sample. */
  finish(): void {
    this.sources.at(-1)?.onended?.();
  }
}

type FetchAnswer = { status: number } | 'unreachable';

let answers: FetchAnswer[];
const requests: { url: string; init: RequestInit }[] = [];

function installFetch(): void {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      const answer = answers.shift() ?? { status: 200 };
      if (answer === 'unreachable') throw new TypeError('Load failed');
      const body = new Uint8Array([0xff, 0xfb, 0x90, 0x00]).buffer;
      return { ok: answer.status >= 200 && answer.status < 300, status: answer.status, arrayBuffer: async () => body };
    }),
  );
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const player = () => new TtsPlayer(() => new FakeAudioContext() as unknown as AudioContext);

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  FakeAudioContext.made = [];
  FakeAudioContext.decodeFails = false;
  answers = [];
  requests.length = 0;
  installFetch();
  bridge = installFakeBridge({ label: 'companion', services: { daemon: 18766, tts: 9123 } });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  FakeBridge.uninstall();
});

describe('TtsPlayer', () => {
  it('posts the request to the proxy the shell named, decodes the whole answer and plays it to its end', async () => {
    const events: string[] = [];
    const done = player().speak('你好', { onStart: () => events.push('start'), onStop: () => events.push('stop') });
    await flush();
    expect(requests).toHaveLength(1);
    expect(requests[0].url).toBe('http://127.0.0.1:9123/tts');
    expect(requests[0].init.method).toBe('POST');
    expect(requests[0].init.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(JSON.parse(String(requests[0].init.body))).toEqual({
      text: '你好',
      voice: 'zh-CN-XiaoxiaoNeural',
      rate: '+10%',
      pitch: '+2Hz',
    });
    const [context] = FakeAudioContext.made;
    expect(context.decoded?.byteLength).toBe(4);
    expect(context.connectedTo).toBe(context.destination);
    expect(context.sources[0].started).toBe(true);
    expect(events).toEqual(['start']);
    expect(context.state).toBe('running');
    context.finish();
    await done;
    expect(events).toEqual(['start', 'stop']);
    expect(context.state).toBe('closed');
  });

  it('fails on an unreachable proxy, a status outside 2xx and undecodable audio', async () => {
    const cases: { name: string; answer: FetchAnswer; decodeFails?: boolean; error: string }[] = [
      { name: 'unreachable', answer: 'unreachable', error: 'Load failed' },
      { name: '503', answer: { status: 503 }, error: 'TTS HTTP 503' },
      { name: 'undecodable', answer: { status: 200 }, decodeFails: true, error: 'EncodingError' },
    ];
    for (const c of cases) {
      FakeAudioContext.made = [];
      FakeAudioContext.decodeFails = c.decodeFails ?? false;
      answers = [c.answer];
      await expect(player().speak('x'), c.name).rejects.toThrow(c.error);
      for (const context of FakeAudioContext.made) expect(context.state, c.name).toBe('closed');
    }
  });

  it('a new playback stops the current one at once', async () => {
    const shared = player();
    const first = shared.speak('一');
    await flush();
    void shared.speak('二');
    await first;
    const [a] = FakeAudioContext.made;
    expect(a.sources[0].stopped).toBe(true);
    expect(a.state).toBe('closed');
    await flush();
    expect(FakeAudioContext.made).toHaveLength(2);
    expect(FakeAudioContext.made[1].sources[0].started).toBe(true);
  });

  it('a playback stopped while its audio is fetched never starts', async () => {
    const shared = player();
    const pending = shared.speak('一');
    shared.stop();
    await pending;
    expect(FakeAudioContext.made.flatMap((c) => c.sources)).toEqual([]);
  });
});

describe('speech with the TTS proxy down', () => {
  it('speaks every entry through the shell, in order, acknowledging each after its playback', async () => {
    answers = ['unreachable', 'unreachable', 'unreachable'];
    const order: string[] = [];
    const shellPlaybacks: (() => void)[] = [];
    bridge
      .answer('companion_voice_speak_done', (args) => {
        order.push(`ack ${args.speakId}`);
        return { ok: true, speak_id: args.speakId };
      })
      .answer(
        'tts_speak',
        (args) =>
          new Promise<string>((resolve) => {
            order.push(`shell ${args.text}`);
            shellPlaybacks.push(() => resolve('spoken 1 bytes'));
          }),
      );
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const output = new SpeechOutput({ player: player() });
    output.avatar.announce();
    output.enqueueSpeak('一', { speakId: 'a' });
    output.enqueueSpeak('二', { speakId: 'b' });
    output.enqueueSpeak('三', { speakId: 'c' });
    for (let i = 0; i < 3; i += 1) {
      await flush();
      expect(output.current.speaking).toBe(true);
      shellPlaybacks.shift()?.();
    }
    await flush();
    expect(order).toEqual(['shell 一', 'ack a', 'shell 二', 'ack b', 'shell 三', 'ack c']);
    expect(output.current).toEqual({ speaking: false, speechSequence: null });
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../../testing/fakeBridge';
import { AVATAR_WAIT_MS } from './avatarGate';
import { SpeechOutput, type SpeechPlayer } from './speechOutput';
import type { PlaybackCallbacks } from './ttsPlayer';

/** Plays nothing: each playback lasts until the test ends it (or it is stopped). */
class FakePlayer implements SpeechPlayer {
  readonly spoken: string[] = [];
  stops = 0;
  private finish: (() => void) | null = null;
  constructor(private readonly auto = false) {}

  speak(text: string, callbacks: PlaybackCallbacks = {}): Promise<void> {
    this.stop();
    this.stops -= 1;
    this.spoken.push(text);
    callbacks.onStart?.();
    return new Promise((resolve) => {
      const finish = (): void => {
        callbacks.onStop?.();
        resolve();
      };
      if (this.auto) finish();
      else this.finish = finish;
    });
  }

  stop(): void {
    this.stops += 1;
    const finish = this.finish;
    this.finish = null;
    finish?.();
  }

  end(): void {
    const finish = this.finish;
    this.finish = null;
    finish?.();
  }
}

const flush = () => vi.advanceTimersByTimeAsync(0);

let bridge: FakeBridge;
let clock = 1_000_000;

function setup(auto = false) {
  const player = new FakePlayer(auto);
  const output = new SpeechOutput({ player, now: () => clock });
  output.avatar.announce();
  return { player, output };
}

const acks = () => bridge.callsOf('companion_voice_speak_done').map((c) => c.args.speakId);

beforeEach(() => {
  vi.useFakeTimers();
  clock = 1_000_000;
  bridge = installFakeBridge({ label: 'companion' })
    .answer('companion_voice_speak_done', (args) => ({ ok: true, speak_id: args.speakId }))
    .answer('tts_stop', null)
    .answer('tts_speak', 'spoken 10 bytes')
    .answer('voice_tts_active', false);
});

afterEach(() => {
  vi.useRealTimers();
  FakeBridge.uninstall();
});

describe('the speech queue', () => {
  it('speaks a repeated text once and acknowledges the repeat at once', async () => {
    const cases = [
      { name: 'same text, other id, within the window', second: { text: '你好', id: 's2' }, after: 11999, spoken: ['你好'] },
      { name: 'same text after the window', second: { text: '你好', id: 's2' }, after: 12000, spoken: ['你好', '你好'] },
      { name: 'same id, other text', second: { text: '再见', id: 's1' }, after: 20000, spoken: ['你好'] },
      { name: 'text with blanks around it', second: { text: '  你好 ', id: 's2' }, after: 10, spoken: ['你好'] },
    ];
    for (const c of cases) {
      bridge.calls.length = 0;
      const { player, output } = setup();
      output.enqueueSpeak('你好', { speakId: 's1', utteranceId: 'u1' });
      await flush();
      clock += c.after;
      output.enqueueSpeak(c.second.text, { speakId: c.second.id, utteranceId: 'u2' });
      await flush();
      const duplicate = c.spoken.length === 1;
      // A duplicate is acknowledged before the first entry has finished.
      expect(acks(), c.name).toEqual(duplicate ? [c.second.id] : []);
      player.end();
      await flush();
      player.end();
      await flush();
      expect(player.spoken, c.name).toEqual(c.spoken);
      expect(acks(), c.name).toEqual(duplicate ? [c.second.id, 's1'] : ['s1', c.second.id]);
      output.dispose();
    }
  });

  it('does not refresh a suppressed text: the window counts from its acceptance', async () => {
    const { player, output } = setup(true);
    output.enqueueSpeak('天气', { speakId: 'a' });
    await flush();
    clock += 8000;
    output.enqueueSpeak('天气', { speakId: 'b' });
    clock += 4000;
    output.enqueueSpeak('天气', { speakId: 'c' });
    await flush();
    expect(player.spoken).toEqual(['天气', '天气']);
  });

  it('an interrupt with an empty text stops the speech, drops the queue and acknowledges only the cut entry', async () => {
    const { player, output } = setup();
    output.enqueueSpeak('第一句', { speakId: 'a' });
    output.enqueueSpeak('第二句', { speakId: 'b' });
    await flush();
    expect(player.spoken).toEqual(['第一句']);
    output.enqueueSpeak('', { speakId: 'cut', interrupt: true });
    await flush();
    expect(bridge.callsOf('tts_stop')).toHaveLength(1);
    expect(player.spoken).toEqual(['第一句']);
    expect(acks()).toEqual(['a']);
    expect(output.current).toEqual({ speaking: false, speechSequence: null });

    // The tables were emptied: the text just spoken is no duplicate now.
    output.enqueueSpeak('第一句', { speakId: 'a' });
    await flush();
    expect(player.spoken).toEqual(['第一句', '第一句']);
  });

  it('an interrupt with a text speaks it next, instead of what waited', async () => {
    const { player, output } = setup();
    output.enqueueSpeak('旧的', { speakId: 'a' });
    output.enqueueSpeak('排队', { speakId: 'b' });
    await flush();
    output.enqueueSpeak('新的', { speakId: 'c', interrupt: true });
    await flush();
    player.end();
    await flush();
    expect(player.spoken).toEqual(['旧的', '新的']);
    expect(acks()).toEqual(['a', 'c']);
  });

  it('ignores an empty text and never acknowledges an empty speak id', async () => {
    const { player, output } = setup(true);
    output.enqueueSpeak('   ', { speakId: 'blank' });
    output.enqueueSpeak('没有编号');
    await flush();
    expect(player.spoken).toEqual(['没有编号']);
    expect(bridge.callsOf('companion_voice_speak_done')).toEqual([]);
  });

  it('empties the seen ids once they hold more than 256', async () => {
    for (const [others, spokenAgain] of [
      [200, false],
      [256, true],
    ] as const) {
      const { player, output } = setup(true);
      output.enqueueSpeak('t0', { speakId: 'id-0' });
      for (let i = 1; i <= others; i += 1) output.enqueueSpeak(`t${i}`, { speakId: `id-${i}` });
      await flush();
      const before = player.spoken.length;
      output.enqueueSpeak('t0', { speakId: 'id-0' });
      await flush();
      expect(player.spoken.length - before, `${others} other ids`).toBe(spokenAgain ? 1 : 0);
      output.dispose();
    }
  });

  it('empties the recent texts once they hold more than 256 entries', async () => {
    for (const [others, spokenAgain] of [
      [127, false],
      [128, true],
    ] as const) {
      const { player, output } = setup(true);
      output.enqueueSpeak('t0');
      for (let i = 1; i <= others; i += 1) output.enqueueSpeak(`t${i}`);
      await flush();
      const before = player.spoken.length;
      output.enqueueSpeak('t0');
      await flush();
      expect(player.spoken.length - before, `${others} other texts`).toBe(spokenAgain ? 1 : 0);
      output.dispose();
    }
  });

  it('a failure of both the proxy and the shell is logged and acknowledged, and the queue goes on', async () => {
    const player: SpeechPlayer = {
      speak: (text) => (text === '坏' ? Promise.reject(new Error('TTS HTTP 500')) : Promise.resolve()),
      stop: () => {},
    };
    bridge.fail('tts_speak', 'TTS 服务不可用，请检查网络或重启应用');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const output = new SpeechOutput({ player });
    output.avatar.announce();
    output.enqueueSpeak('坏', { speakId: 'a' });
    output.enqueueSpeak('好', { speakId: 'b' });
    await flush();
    expect(acks()).toEqual(['a', 'b']);
    expect(errors.mock.calls.map((c) => c[0])).toEqual([
      '[voice] WebAudio TTS failed, fallback to system playback:',
      '[voice] speak queue failed:',
    ]);
    expect(errors.mock.calls[1][1]).toBe('TTS 服务不可用，请检查网络或重启应用');
  });
});

describe('speech state', () => {
  it('shows the sequence while the audio plays and clears it at the end', async () => {
    const { player, output } = setup();
    const seen: unknown[] = [];
    output.subscribe((s) => seen.push({ ...s }));
    const done = output.speakText('你好', 'greetings');
    await flush();
    expect(output.current).toEqual({ speaking: true, speechSequence: 'greetings' });
    player.end();
    await done;
    expect(output.current).toEqual({ speaking: false, speechSequence: null });
    expect(seen).toContainEqual({ speaking: true, speechSequence: 'greetings' });
  });

  it('tells its listeners each change with the state, none that changes nothing, and nobody once disposed', () => {
    const { output } = setup();
    const seen: unknown[] = [];
    output.subscribe((s) => seen.push({ ...s }));
    output.update({ speechSequence: 'speaking' });
    output.update({ speechSequence: 'speaking', speaking: false });
    output.update({ speaking: true });
    output.dispose();
    output.update({ speaking: false, speechSequence: null });
    expect(seen).toEqual([
      { speaking: false, speechSequence: 'speaking' },
      { speaking: true, speechSequence: 'speaking' },
    ]);
    expect(output.current).toEqual({ speaking: false, speechSequence: null });
  });

  it('a start waits for the avatar, at most 5000 ms, and the announcement releases every waiting start', async () => {
    for (const announceAt of [1200, null]) {
      const player = new FakePlayer(true);
      const output = new SpeechOutput({ player });
      void output.speakText('一');
      void output.speakText('二');
      await vi.advanceTimersByTimeAsync(1000);
      expect(player.spoken).toEqual([]);
      if (announceAt !== null) {
        await vi.advanceTimersByTimeAsync(announceAt - 1000);
        output.avatar.announce();
        await flush();
        expect(player.spoken).toEqual(['一', '二']);
      } else {
        await vi.advanceTimersByTimeAsync(AVATAR_WAIT_MS - 1001);
        expect(player.spoken).toEqual([]);
        await vi.advanceTimersByTimeAsync(1);
        expect(player.spoken).toEqual(['一', '二']);
      }
    }
  });

  it("the daemon's own speech is shown and cleared, and the greeting is left alone", async () => {
    const cases = [
      { name: 'poll true', before: null, act: 'poll-true', after: { speaking: true, speechSequence: 'speaking' } },
      { name: 'poll true keeps the greeting', before: 'greetings', act: 'poll-true', after: { speaking: true, speechSequence: 'greetings' } },
      { name: 'poll false clears', before: 'speaking', act: 'poll-false', after: { speaking: false, speechSequence: null } },
      { name: 'poll false spares the greeting', before: 'greetings', act: 'poll-false', after: { speaking: true, speechSequence: 'greetings' } },
      { name: 'poll failure counts as false', before: 'speaking', act: 'poll-fail', after: { speaking: false, speechSequence: null } },
      { name: 'tts end clears', before: 'speaking', act: 'end', after: { speaking: false, speechSequence: null } },
      { name: 'tts end spares the greeting', before: 'greetings', act: 'end', after: { speaking: true, speechSequence: 'greetings' } },
      { name: 'tts start', before: null, act: 'start', after: { speaking: true, speechSequence: 'speaking' } },
    ] as const;
    for (const c of cases) {
      const { output } = setup();
      output.update({ speechSequence: c.before, speaking: c.before !== null });
      if (c.act === 'poll-true') bridge.answer('voice_tts_active', true);
      else if (c.act === 'poll-false') bridge.answer('voice_tts_active', false);
      else if (c.act === 'poll-fail') bridge.fail('voice_tts_active', 'Agent 服务不可用，请确认后台 Daemon 已启动：x');
      if (c.act.startsWith('poll')) await output.pollDaemonSpeech();
      else if (c.act === 'end') output.daemonSpeechEnded();
      else await output.daemonSpeechStarted();
      expect(output.current, c.name).toEqual(c.after);
    }
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../../testing/fakeBridge';
import { SpeechOutput, type SpeechPlayer } from '../speech/speechOutput';
import {
  GREETING,
  RESTART_HINT,
  VoiceCall,
  callFailureText,
  completeTurnRule,
  recognitionErrorText,
  type CompanionMode,
  type TurnHost,
  type VoiceCallState,
} from './voiceCall';

/** The companion screen's task state, as small as a turn needs it. */
function fakeHost(agentMode = 'dsh') {
  const s = {
    agentMode,
    mode: 'conversation' as CompanionMode,
    taskHint: '',
    taskInFlight: false,
    pendingUtteranceId: '',
    turnAnswered: false,
    finished: [] as boolean[],
    completedTimerCancels: 0,
    socketAckTimer: null as ReturnType<typeof setTimeout> | null,
  };
  const host: TurnHost = {
    agentMode: () => s.agentMode,
    mode: () => s.mode,
    setMode: (mode) => {
      s.mode = mode;
    },
    setTaskHint: (text) => {
      s.taskHint = text;
    },
    taskInFlight: () => s.taskInFlight,
    setTaskInFlight: (value) => {
      s.taskInFlight = value;
    },
    pendingUtteranceId: () => s.pendingUtteranceId,
    setPendingUtteranceId: (id) => {
      s.pendingUtteranceId = id;
    },
    turnAnswered: () => s.turnAnswered,
    setTurnAnswered: (value) => {
      s.turnAnswered = value;
    },
    cancelCompletedTimer: () => {
      s.completedTimerCancels += 1;
    },
    setSocketAckTimer: (timer) => {
      if (s.socketAckTimer !== null) clearTimeout(s.socketAckTimer);
      s.socketAckTimer = timer;
    },
    cancelSocketAckTimer: () => {
      if (s.socketAckTimer !== null) clearTimeout(s.socketAckTimer);
      s.socketAckTimer = null;
    },
    finishTask: (ok) => {
      host.cancelSocketAckTimer();
      s.finished.push(ok);
      s.mode = ok ? 'completed' : 'conversation';
    },
    completeTurn: (ok, id) => completeTurnRule(host, ok, id),
  };
  return { s, host };
}

const silentPlayer: SpeechPlayer = { speak: () => Promise.resolve(), stop: () => {} };
const flush = () => vi.advanceTimersByTimeAsync(0);

let bridge: FakeBridge;
const names = () => bridge.calls.map((c) => c.name).filter((n) => !n.includes(':'));

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge({ label: 'companion' })
    .answer('voice_call_start', null)
    .answer('voice_call_stop', null)
    .answer('tts_stop', null)
    .answer('voice_tts_active', false)
    .answer('companion_voice_stt', { ok: true, partial: false })
    .answer('voice_process_utterance', { ok: true, reply: '好的', steps: [], task_id: 'task-1' });
});

afterEach(() => {
  vi.useRealTimers();
  FakeBridge.uninstall();
});

function makeCall(agentMode = 'dsh') {
  const { s, host } = fakeHost(agentMode);
  const speech = new SpeechOutput({ player: silentPlayer });
  speech.avatar.announce();
  const call = new VoiceCall(host, speech);
  return { s, call, speech };
}

describe('routing a turn', () => {
  it('goes by the agent mode and the socket, falling back to HTTP when the daemon stays silent', async () => {
    const cases = [
      { name: 'dsh: HTTP', mode: 'dsh', socket: true, accept: null, wait: 0, http: true },
      { name: 'codex: HTTP', mode: 'codex', socket: true, accept: null, wait: 0, http: true },
      { name: 'cursor, socket offline: HTTP at once', mode: 'cursor', socket: false, accept: null, wait: 0, http: true },
      { name: 'mcp, status fails: HTTP at once', mode: 'mcp', socket: 'fail', accept: null, wait: 0, http: true },
      { name: 'mcp, silent 3999 ms: still waiting', mode: 'mcp', socket: true, accept: null, wait: 3999, http: false },
      { name: 'mcp, silent 4000 ms: HTTP', mode: 'mcp', socket: true, accept: null, wait: 4000, http: true },
      { name: 'mcp, accepted: no HTTP', mode: 'mcp', socket: true, accept: { utterance_id: 'u-9', ok: true, error: '' }, wait: 10000, http: false },
      { name: 'cursor, accepted without id: no HTTP', mode: 'cursor', socket: true, accept: { utterance_id: '', ok: true, error: '' }, wait: 10000, http: false },
    ] as const;
    for (const c of cases) {
      bridge.calls.length = 0;
      if (c.socket === 'fail') bridge.fail('companion_socket_status', 'poisoned lock: another task failed inside');
      else bridge.answer('companion_socket_status', c.socket);
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      const { s, call } = makeCall(c.mode);
      void call.sendUtterance('  今天天气怎么样 ');
      await flush();
      expect(s.taskHint, c.name).toBe('今天天气怎么样');
      if (c.accept !== null) call.onUtteranceAccepted(c.accept);
      await vi.advanceTimersByTimeAsync(c.wait);
      const http = bridge.callsOf('voice_process_utterance');
      expect(http.length, c.name).toBe(c.http ? 1 : 0);
      if (c.http) expect(http[0].args, c.name).toEqual({ text: '今天天气怎么样' });
      const socketRoute = c.mode === 'mcp' || c.mode === 'cursor';
      const sentOverSocket = socketRoute && c.socket === true;
      expect(bridge.callsOf('companion_voice_stt').map((x) => x.args), c.name).toEqual(
        sentOverSocket ? [{ partial: false, text: '今天天气怎么样' }] : [],
      );
      const fellBack = sentOverSocket && c.http;
      expect(warn.mock.calls.map((x) => x[0]), c.name).toEqual(fellBack ? ['[voice] socket ack timeout, falling back to HTTP'] : []);
      if (c.accept !== null) expect(s.mode, c.name).toBe('executing');
      call.dispose();
      warn.mockRestore();
    }
  });

  it('an accepted turn that never completes stays executing until its own turn-done', async () => {
    bridge.answer('companion_socket_status', true);
    const { s, call } = makeCall('mcp');
    await call.sendUtterance('开灯');
    call.onUtteranceAccepted({ utterance_id: 'u-1', ok: true, error: '' });
    await vi.advanceTimersByTimeAsync(60000);
    expect(s.mode).toBe('executing');
    expect(bridge.callsOf('voice_process_utterance')).toEqual([]);

    call.onTurnDone({ utterance_id: 'u-other', ok: true });
    expect(s.mode).toBe('executing');
    expect(s.taskInFlight).toBe(true);

    call.onTurnDone({ utterance_id: 'u-1', ok: true });
    expect(s.mode).toBe('completed');
    expect(s.taskInFlight).toBe(false);
    call.onTurnDone({ utterance_id: 'u-1', ok: false });
    expect(s.finished).toEqual([true]);
  });

  it('a rejected socket send or a refused acceptance fails the turn quietly', async () => {
    bridge.answer('companion_socket_status', true).fail('companion_voice_stt', 'companion socket offline');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const first = makeCall('mcp');
    await first.call.sendUtterance('一');
    expect([first.s.mode, first.s.taskInFlight, first.s.finished]).toEqual(['conversation', false, [false]]);

    bridge.answer('companion_voice_stt', { ok: true, partial: false });
    const second = makeCall('mcp');
    await second.call.sendUtterance('二');
    second.call.onUtteranceAccepted({ utterance_id: 'u-2', ok: false, error: 'relay down' });
    expect([second.s.mode, second.s.taskInFlight, second.s.pendingUtteranceId]).toEqual(['conversation', false, '']);
    expect(warn.mock.calls).toEqual([['[voice] relay failed:', 'relay down']]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf('voice_process_utterance')).toEqual([]);
  });

  it('the HTTP route shows the daemon speaking while it answers and then completes the turn', async () => {
    let active = true;
    bridge.answer('voice_tts_active', () => active);
    const { s, call, speech } = makeCall('dsh');
    const turn = call.sendUtterance('讲个笑话', ['/tmp/a.png']);
    await flush();
    expect(s.mode).toBe('executing');
    expect(bridge.callsOf('voice_process_utterance')[0].args).toEqual({ text: '讲个笑话', imagePaths: ['/tmp/a.png'] });
    await vi.advanceTimersByTimeAsync(400);
    expect(speech.current).toEqual({ speaking: true, speechSequence: 'speaking' });
    expect(s.taskInFlight).toBe(true);
    active = false;
    await vi.advanceTimersByTimeAsync(400);
    await turn;
    expect(speech.current).toEqual({ speaking: false, speechSequence: null });
    expect([s.mode, s.taskInFlight, s.finished]).toEqual(['completed', false, [true]]);
    const polls = bridge.callsOf('voice_tts_active').length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.callsOf('voice_tts_active').length).toBe(polls);
  });

  it('ignores an empty text and a second turn while one is in flight', async () => {
    const { call } = makeCall('dsh');
    bridge.answer('voice_process_utterance', () => new Promise(() => {}));
    await call.sendUtterance('   ');
    void call.sendUtterance('一');
    void call.sendUtterance('二');
    await flush();
    expect(bridge.callsOf('voice_process_utterance').map((c) => c.args.text)).toEqual(['一']);
  });
});

describe('completeTurnRule', () => {
  it('ends the turn in flight once and ignores another utterance', () => {
    const cases = [
      { name: 'same id', pending: 'u1', inFlight: true, mode: 'executing', id: 'u1', ends: true },
      { name: 'mismatching id', pending: 'u1', inFlight: true, mode: 'executing', id: 'u2', ends: false },
      { name: 'no id given', pending: 'u1', inFlight: true, mode: 'executing', id: undefined, ends: true },
      { name: 'nothing pending', pending: '', inFlight: true, mode: 'waiting', id: 'u9', ends: true },
      { name: 'nothing in flight, resting', pending: '', inFlight: false, mode: 'conversation', id: 'u1', ends: false },
      { name: 'not in flight but executing', pending: '', inFlight: false, mode: 'executing', id: undefined, ends: true },
    ] as const;
    for (const c of cases) {
      const { s, host } = fakeHost();
      Object.assign(s, { pendingUtteranceId: c.pending, taskInFlight: c.inFlight, mode: c.mode });
      completeTurnRule(host, true, c.id);
      expect(s.finished, c.name).toEqual(c.ends ? [true] : []);
      if (c.ends) expect([s.taskInFlight, s.pendingUtteranceId], c.name).toEqual([false, '']);
    }
  });
});

describe('the call', () => {
  it('starts with the greeting and ends clearing the turn', async () => {
    const { s, call, speech } = makeCall();
    const spoken: string[] = [];
    const speak = vi.spyOn(speech, 'speakText').mockImplementation(async (text) => {
      spoken.push(text);
    });
    await call.toggleCall();
    expect(call.current.callActive).toBe(true);
    expect(s.mode).toBe('conversation');
    expect(spoken).toEqual([GREETING]);
    expect(speak.mock.calls[0][1]).toBe('greetings');
    expect(names()).toEqual(['voice_call_start', 'tts_stop']);

    Object.assign(s, { taskInFlight: true, pendingUtteranceId: 'u1', mode: 'executing' });
    call.setHolding(true);
    await call.toggleCall();
    expect(call.current).toEqual({ callActive: false, holding: false, listening: false, callError: '' });
    expect([s.mode, s.taskInFlight, s.pendingUtteranceId]).toEqual(['resting', false, '']);
    expect(names()).toEqual(['voice_call_start', 'tts_stop', 'tts_stop', 'voice_call_stop']);
  });

  it('shows why a call could not start or stop, and is off afterwards', async () => {
    const cases = [
      ['TTS 服务不可用，请检查网络或重启应用', 'TTS 服务不可用，请检查网络或重启应用'],
      ['Agent 服务不可用，请确认后台 Daemon 已启动：connection refused', RESTART_HINT],
      ['Daemon HTTP /voice/start 500 Internal Server Error', RESTART_HINT],
      ['daemon unreachable', 'daemon unreachable'],
      ['', '语音服务不可用'],
    ];
    for (const [failure, shown] of cases) {
      expect(callFailureText(failure), failure).toBe(shown);
      bridge.fail('voice_call_start', failure);
      const { s, call } = makeCall();
      await call.toggleCall();
      expect([call.current.callActive, call.current.callError, s.mode], failure).toEqual([false, shown, 'resting']);
    }
    bridge.answer('voice_call_start', null).fail('voice_call_stop', 'Daemon HTTP /voice/stop 502 Bad Gateway');
    const { call } = makeCall();
    await call.toggleCall();
    await call.toggleCall();
    expect([call.current.callActive, call.current.callError]).toEqual([false, RESTART_HINT]);
  });

  it('tells its listeners each change of its own state, none that changes nothing, and nobody once disposed', () => {
    const { call } = makeCall();
    const heard: VoiceCallState[] = [];
    call.subscribe((state) => heard.push({ ...state }));
    call.setHolding(true);
    call.setHolding(true);
    call.setListening(true);
    call.dispose();
    call.setHolding(false);
    const idle = { callActive: false, holding: false, listening: false, callError: '' };
    expect(heard).toEqual([
      { ...idle, holding: true },
      { ...idle, holding: true, listening: true },
    ]);
    expect(call.current).toEqual({ ...idle, listening: true });
  });

  it("keeps its state in the screen's store when handed one, writing only what changes", () => {
    const { host } = fakeHost();
    const held: VoiceCallState = { callActive: true, holding: false, listening: false, callError: 'audio-capture' };
    const writes: Partial<VoiceCallState>[] = [];
    const store = {
      get: () => held,
      set: (change: Partial<VoiceCallState>) => {
        writes.push(change);
        Object.assign(held, change);
      },
    };
    const call = new VoiceCall(host, new SpeechOutput({ player: silentPlayer }), store);
    call.setHolding(true);
    call.setHolding(true);
    call.setListening(false);
    expect(writes).toEqual([{ holding: true, callError: '' }]);
    expect(call.current).toEqual({ callActive: true, holding: true, listening: false, callError: '' });
  });

  it('turns recognition errors into the error line during a call only; pressing clears it', async () => {
    expect(
      ['service-not-allowed', 'Request Timed Out', 'timeout', 'Connection failed: x', 'audio-capture'].map(recognitionErrorText),
    ).toEqual([
      '桌面端改用系统麦克风识别，请检查麦克风权限',
      '语音识别连接超时，请检查网络后重试',
      '语音识别连接超时，请检查网络后重试',
      '语音识别连接超时，请检查网络后重试',
      'audio-capture',
    ]);
    const { call } = makeCall();
    call.showRecognitionError('audio-capture');
    expect(call.current.callError).toBe('');
    await call.toggleCall();
    call.showRecognitionError('audio-capture');
    expect(call.current.callError).toBe('audio-capture');
    call.setHolding(true);
    expect(call.current.callError).toBe('');
  });
});

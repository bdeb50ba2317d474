import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../../testing/fakeBridge';
import { NativeStt } from './nativeStt';

const flush = () => vi.advanceTimersByTimeAsync(0);
let bridge: FakeBridge;

function recorder() {
  const log: string[] = [];
  const stt = new NativeStt({
    onFinal: (text) => log.push(`final ${text}`),
    onError: (text) => log.push(`error ${text}`),
    onListeningChange: (listening) => log.push(`listening ${listening}`),
  });
  return { log, stt };
}

const sttCalls = () => bridge.calls.filter((c) => c.name.startsWith('companion_stt')).map((c) => c.name);

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge({ label: 'companion' })
    .answer('companion_stt_start', { ok: true })
    .answer('companion_stt_stop', { ok: true, text: '', error: '', message: '' });
});

afterEach(() => {
  vi.useRealTimers();
  FakeBridge.uninstall();
});

describe('NativeStt', () => {
  it('stops recognition once when first shown, before any call', async () => {
    const { log, stt } = recorder();
    stt.update(false, false);
    stt.update(false, false);
    await flush();
    expect(sttCalls()).toEqual(['companion_stt_stop']);
    expect(log).toEqual(['listening false']);
  });

  it('turns the stop answer after a hold into an utterance, silence or an error', async () => {
    const cases = [
      { answer: { ok: true, text: '  打开浏览器 ' }, log: ['final 打开浏览器'] },
      { answer: { ok: true, text: '   ' }, log: [] },
      { answer: { ok: false, error: 'NO_SPEECH', message: '没听到' }, log: [] },
      { answer: { ok: false, error: 'audio-capture', message: '麦克风被占用' }, log: ['error 麦克风被占用'] },
      { answer: { ok: false, error: 'audio-capture' }, log: ['error audio-capture'] },
      { answer: { ok: false }, log: ['error 语音识别失败'] },
      { answer: 'Agent 服务不可用，请确认后台 Daemon 已启动：x', log: ['error Agent 服务不可用，请确认后台 Daemon 已启动：x'] },
    ];
    for (const c of cases) {
      const name = JSON.stringify(c.answer);
      const { log, stt } = recorder();
      stt.update(true, false);
      stt.update(true, true);
      await flush();
      if (typeof c.answer === 'string') bridge.fail('companion_stt_stop', c.answer);
      else bridge.answer('companion_stt_stop', c.answer as never);
      log.length = 0;
      stt.update(true, false);
      await flush();
      expect(log, name).toEqual(['listening false', ...c.log]);
    }
  });

  it('reports a failed start', async () => {
    const cases = [
      [{ ok: false, error: 'mic', message: '无法打开麦克风' }, 'error 无法打开麦克风'],
      [{ ok: false, error: 'mic' }, 'error mic'],
      [{ ok: false }, 'error 麦克风启动失败'],
    ] as const;
    for (const [answer, line] of cases) {
      bridge.answer('companion_stt_start', answer as never);
      const { log, stt } = recorder();
      stt.update(true, false);
      log.length = 0;
      stt.update(true, true);
      await flush();
      expect(log, JSON.stringify(answer)).toEqual([line, 'listening false']);
      expect(bridge.callsOf('companion_stt_start').at(-1)?.args).toEqual({ continuous: false });
    }
  });

  it('a hold that outlives the permission loses its utterance and does not listen again', async () => {
    for (const allowedAtRelease of [true, false]) {
      bridge.calls.length = 0;
      const { stt } = recorder();
      stt.update(true, false);
      stt.update(true, true);
      await flush();
      stt.update(false, true); // speech begins while the button is held
      stt.update(true, true); // and ends before the release
      if (!allowedAtRelease) stt.update(false, true);
      await flush();
      const beforeRelease = sttCalls();
      stt.update(allowedAtRelease, false);
      await flush();
      expect(beforeRelease.filter((n) => n === 'companion_stt_start'), `${allowedAtRelease}`).toHaveLength(1);
      expect(sttCalls().slice(beforeRelease.length), `${allowedAtRelease}`).toEqual(
        allowedAtRelease ? ['companion_stt_stop'] : [],
      );
    }
  });

  it('a hold while recognition is not allowed starts nothing', async () => {
    const { stt } = recorder();
    stt.update(false, false);
    stt.update(false, true);
    stt.update(false, false);
    await flush();
    expect(sttCalls()).toEqual(['companion_stt_stop']);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../../testing/fakeBridge';
import {
  BRIDGE_UNAVAILABLE,
  convertFileSrc,
  currentWindow,
  errorText,
  invokeRaw,
  isInsideShell,
  listenRaw,
  openDialog,
  subscribeRaw,
  windowLabel,
} from './transport';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => FakeBridge.uninstall());

describe('invoke', () => {
  it('resolves with the JSON result and sends an empty object when there are no arguments', async () => {
    const bridge = installFakeBridge().answer('get_cursor_workspace', { workspace: '/w', label: 'w' });
    await expect(invokeRaw('get_cursor_workspace')).resolves.toEqual({ workspace: '/w', label: 'w' });
    expect(bridge.calls).toEqual([{ name: 'get_cursor_workspace', args: {} }]);
  });

  it('rejects with the error text exactly as the shell wrote it', async () => {
    const cases: { name: string; script: (b: FakeBridge) => void; text: string }[] = [
      {
        name: 'open_external_url',
        script: (b) => b.fail('open_external_url', 'url required'),
        text: 'url required',
      },
      {
        name: 'save_im_config',
        script: (b) => b.fail('save_im_config', '保存失败：磁盘已满 "x"\n'),
        text: '保存失败：磁盘已满 "x"\n',
      },
      { name: 'no_such_command', script: () => undefined, text: 'Command no_such_command not found' },
      {
        name: 'tts_speak',
        script: (b) =>
          b.answer('tts_speak', () => {
            throw new Error('TTS HTTP 500');
          }),
        text: 'TTS HTTP 500',
      },
    ];
    for (const c of cases) {
      const bridge = installFakeBridge();
      c.script(bridge);
      await expect(invokeRaw(c.name, {}), c.name).rejects.toBe(c.text);
    }
  });

  it('rejects with a text, not an exception, when the page runs outside the program', async () => {
    FakeBridge.uninstall();
    expect(isInsideShell()).toBe(false);
    expect(windowLabel()).toBeNull();
    expect(convertFileSrc('/home/u/.ruzo-vuzuz/uploads/1.png')).toBeNull();
    await expect(invokeRaw('get_service_status')).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(currentWindow.outerSize()).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it('settles calls in the order the shell answers them, not the order they were sent', async () => {
    let releaseFirst: (value: null) => void = () => undefined;
    installFakeBridge()
      .answer('restart_services', () => new Promise<null>((resolve) => (releaseFirst = resolve)))
      .answer('is_companion_launched_cmd', true);
    const order: string[] = [];
    const first = invokeRaw('restart_services').then(() => order.push('restart'));
    const second = invokeRaw('is_companion_launched_cmd').then(() => order.push('launched'));
    await second;
    releaseFirst(null);
    await first;
    expect(order).toEqual(['launched', 'restart']);
  });
});

describe('errorText', () => {
  it('turns any rejection into a text', () => {
    const cases: [unknown, string][] = [
      ['plain', 'plain'],
      ['', ''],
      [new Error('boom'), 'boom'],
      [{ message: 'from object' }, 'from object'],
      [{ code: 5 }, '{"code":5}'],
      [42, '42'],
      [null, 'null'],
      [undefined, 'undefined'],
    ];
    for (const [reason, text] of cases) expect(errorText(reason)).toBe(text);
  });
});

describe('built-in operations', () => {
  it('refuses what the window may not do with the shell text', async () => {
    const cases: { label: string; run: () => Promise<unknown>; text: string }[] = [
      { label: 'task-toast-3', run: () => currentWindow.close(), text: 'Command window:close not allowed by ACL' },
      {
        label: 'draw-overlay',
        run: () => currentWindow.setIgnoreCursorEvents(false),
        text: 'Command window:set_ignore_cursor_events not allowed by ACL',
      },
      {
        label: 'capture-preview',
        run: () => currentWindow.outerPosition(),
        text: 'Command window:outer_position not allowed by ACL',
      },
    ];
    for (const c of cases) {
      installFakeBridge({ label: c.label });
      await expect(c.run(), c.label).rejects.toBe(c.text);
    }
  });

  it('refuses a built-in operation the shell does not know, like one outside the table', async () => {
    installFakeBridge({ label: 'companion' });
    await expect(invokeRaw('window:set_always_on_top', { alwaysOnTop: true })).rejects.toBe(
      'Command window:set_always_on_top not allowed by ACL',
    );
    await expect(openDialog({ directory: true })).resolves.toBeNull();
  });

  it('passes geometry through to the window', async () => {
    const bridge = installFakeBridge({ label: 'companion' })
      .answerBuiltin('window:outer_position', { x: 1700, y: 900 })
      .answerBuiltin('window:set_position', null);
    await expect(currentWindow.outerPosition()).resolves.toEqual({ x: 1700, y: 900 });
    await currentWindow.setPosition({ type: 'Logical', x: 10, y: 20 });
    expect(bridge.callsOf('window:set_position')).toEqual([
      { name: 'window:set_position', args: { type: 'Logical', x: 10, y: 20 } },
    ]);
  });
});

describe('listen', () => {
  it('delivers payloads until unlistened, and stops only once', async () => {
    const bridge = installFakeBridge({ label: 'companion' });
    const seen: unknown[] = [];
    const stop = await listenRaw('companion-chat-done', (payload) => seen.push(payload));
    bridge.emit('companion-chat-done', { message_id: 'm', utterance_id: 'm', ok: true });
    stop();
    stop();
    expect(bridge.emit('companion-chat-done', { message_id: 'n', utterance_id: 'n', ok: false })).toBe(0);
    expect(seen).toEqual([{ message_id: 'm', utterance_id: 'm', ok: true }]);
    expect(bridge.callsOf('event:unlisten')).toHaveLength(1);
  });

  it('keeps delivering to other listeners when one handler throws', async () => {
    const bridge = installFakeBridge({ label: 'log-viewer' });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: string[] = [];
    await listenRaw('companion-task', () => {
      throw new Error('broken screen');
    });
    await listenRaw<string>('companion-task', (text) => seen.push(text));
    expect(bridge.emit('companion-task', '你好')).toBe(2);
    expect(seen).toEqual(['你好']);
    expect(error).toHaveBeenCalledWith('[bridge] companion-task handler failed:', expect.any(Error));
  });

  it('rejects with the refusal when the window may not listen', async () => {
    installFakeBridge({ label: 'capture-preview' });
    await expect(listenRaw('companion-task', () => undefined)).rejects.toBe(
      'Command event:listen not allowed by ACL',
    );
  });
});

describe('subscribe', () => {
  it('never calls the handler once disposed, even when disposed before the shell confirmed the listener', async () => {
    const bridge = installFakeBridge({ label: 'companion' });
    const handler = vi.fn();
    const dispose = subscribeRaw('companion-task', handler);
    dispose();
    await flush();
    expect(bridge.emit('companion-task', 'late')).toBe(0);
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.listenerCount('companion-task')).toBe(0);
    expect(bridge.callsOf('event:unlisten')).toHaveLength(1);
  });

  it('delivers while subscribed and stops after dispose', async () => {
    const bridge = installFakeBridge({ label: 'companion' });
    const seen: unknown[] = [];
    const dispose = subscribeRaw('companion-voice-tts-start', (payload) => seen.push(payload));
    await flush();
    bridge.emit('companion-voice-tts-start', { text: '开始' });
    dispose();
    dispose();
    bridge.emit('companion-voice-tts-start', { text: '之后' });
    expect(seen).toEqual([{ text: '开始' }]);
    expect(bridge.callsOf('event:unlisten')).toHaveLength(1);
  });

  it('writes a refused listen to the console instead of failing the caller', async () => {
    installFakeBridge({ label: 'capture-preview' });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const dispose = subscribeRaw('companion-task', () => undefined);
    await flush();
    dispose();
    expect(error).toHaveBeenCalledWith(
      '[bridge] listen companion-task failed:',
      'Command event:listen not allowed by ACL',
    );
  });
});

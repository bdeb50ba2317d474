import { options, render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Monitor } from '../shared/bridge/pageApi';
import type { FakeBridge } from '../testing/fakeBridge';
import { installFakeBridge } from '../testing/fakeBridge';
import { declarePointerEvents, pointerEvent } from '../testing/pointerEvents';
import { advance, screenHostWithFakeTimers } from '../testing/screenHost';
import { CompanionWindow } from './CompanionWindow';
import { POSITION_STORAGE_KEY } from './placement';

let bridge: FakeBridge;
const host = screenHostWithFakeTimers();

function screen(x: number, y: number, width: number, height: number, scale = 1): Monitor {
  const position = { x, y };
  const size = { width, height };
  return { name: null, position, size, scaleFactor: scale, workArea: { position, size: { width, height: height - 40 } } };
}

const settle = (ms = 0): Promise<void> => advance(ms);

function setup(options: { agentMode?: string; launched?: boolean } = {}): FakeBridge {
  const b = installFakeBridge({ label: 'companion' });
  b.answer('get_agent_setup_config', {
    setup_completed: true,
    agent_mode: options.agentMode ?? 'dsh',
    llm_base_url: '',
    llm_api_key: '',
    llm_model: '',
    llm_vision: true,
    codex_bin: '',
    codex_model: '',
    codex_timeout_sec: 1800,
  });
  b.answer('get_cursor_workspace', { workspace: '', label: '选择工作区' });
  b.answer('is_companion_launched_cmd', options.launched ?? true);
  b.answer('companion_raise', null);
  b.answer('companion_reset_position', null);
  b.answer('companion_relay_status', {
    ok: true,
    cursor_online: true,
    companion_online: true,
    cursor_waiting: true,
    watch_remaining_sec: 125,
  });
  b.answerBuiltin('window:available_monitors', [screen(0, 0, 1920, 1080)]);
  return b;
}

async function mount(): Promise<void> {
  act(() => render(<CompanionWindow />, host.root));
  await settle();
}

function q<T extends Element = HTMLElement>(selector: string): T {
  const found = host.root.querySelector(selector);
  if (found === null) throw new Error(`no ${selector}`);
  return found as T;
}

async function click(selector: string): Promise<void> {
  act(() => q<HTMLElement>(selector).click());
  await settle();
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  declarePointerEvents();
  localStorage.clear();
});

describe('placement', () => {
  it('restores a usable stored position, else has the shell place the window', async () => {
    const cases: { stored: string | null; placed: unknown; reset: boolean }[] = [
      { stored: null, placed: null, reset: true },
      { stored: '{"x":-5000,"y":200}', placed: null, reset: true },
      { stored: '{"x":1900,"y":1000}', placed: { type: 'Physical', x: 1900, y: 1000 }, reset: false },
      { stored: '{"x":"1","y":2}', placed: null, reset: true },
      { stored: 'not json', placed: null, reset: false },
    ];
    for (const c of cases) {
      act(() => render(null, host.root));
      localStorage.clear();
      if (c.stored !== null) localStorage.setItem(POSITION_STORAGE_KEY, c.stored);
      bridge = setup();
      await mount();
      const placed = bridge.callsOf('window:set_position').map((call) => call.args);
      expect(placed, String(c.stored)).toEqual(c.placed === null ? [] : [c.placed]);
      expect(bridge.callsOf('companion_reset_position').length, String(c.stored)).toBe(c.reset ? 1 : 0);
      expect(bridge.callsOf('window:set_size')[0]?.args, String(c.stored)).toEqual({ type: 'Logical', width: 252, height: 308 });
    }
  });

  it('remembers every move of the window', async () => {
    bridge = setup();
    await mount();
    act(() => {
      bridge.emit('window:moved', { x: 640, y: 480 });
    });
    expect(JSON.parse(localStorage.getItem(POSITION_STORAGE_KEY) ?? 'null')).toEqual({ x: 640, y: 480 });
  });

  it('drags the window by the avatar with the primary button only', async () => {
    bridge = setup();
    bridge.answerBuiltin('window:scale_factor', 1.5);
    bridge.answerBuiltin('window:outer_position', { x: 300, y: 150 });
    await mount();
    const avatar = q('.avatar-wrap');
    const moves = () => bridge.callsOf('window:set_position').map((c) => c.args);
    act(() => {
      avatar.dispatchEvent(pointerEvent('pointerdown', { screenX: 260, screenY: 180, button: 2 }));
    });
    await settle();
    act(() => {
      avatar.dispatchEvent(pointerEvent('pointermove', { screenX: 400, screenY: 300 }));
    });
    expect(moves()).toEqual([]);
    act(() => {
      avatar.dispatchEvent(pointerEvent('pointerdown', { screenX: 260, screenY: 180 }));
      // Before the window position is known the move is dropped.
      avatar.dispatchEvent(pointerEvent('pointermove', { screenX: 300, screenY: 300 }));
    });
    await settle();
    act(() => {
      avatar.dispatchEvent(pointerEvent('pointermove', { screenX: 400, screenY: 300 }));
      avatar.dispatchEvent(pointerEvent('pointermove', { screenX: 401, screenY: 300, pointerId: 2 }));
      avatar.dispatchEvent(pointerEvent('pointerup', { screenX: 400, screenY: 300 }));
      avatar.dispatchEvent(pointerEvent('pointermove', { screenX: 500, screenY: 500 }));
    });
    await settle();
    expect(moves()).toEqual([{ type: 'Logical', x: 340, y: 220 }]);
  });

  it('expands centred in the work area and shrinks back to the saved place', async () => {
    bridge = setup();
    bridge.answerBuiltin('window:outer_size', { width: 252, height: 308 });
    bridge.answerBuiltin('window:outer_position', { x: 1600, y: 700 });
    bridge.answerBuiltin('window:current_monitor', screen(0, 0, 1920, 1080));
    localStorage.setItem(POSITION_STORAGE_KEY, '{"x":1600,"y":700}');
    await mount();
    const before = bridge.calls.length;
    await click('[data-testid="expand-btn"]');
    const ops = bridge.calls.slice(before).filter((c) => c.name.startsWith('window:set_'));
    expect(ops[0]?.args).toEqual({ type: 'Logical', width: expect.closeTo(612.5, 1), height: 832 });
    expect(ops[1]?.args).toEqual({ type: 'Logical', x: expect.closeTo(653.7, 1), y: 104 });
    expect(q('.companion').classList.contains('companion-expanded')).toBe(true);
    expect(q('[data-testid="expand-btn"]').getAttribute('aria-label')).toBe('缩小');
    expect(q<HTMLElement>('.avatar-wrap [data-testid="video-avatar"]').style.maxWidth).toBe('565px');

    const mid = bridge.calls.length;
    await click('[data-testid="expand-btn"]');
    const back = bridge.calls.slice(mid).filter((c) => c.name.startsWith('window:set_')).map((c) => c.args);
    expect(back.slice(0, 2)).toEqual([
      { type: 'Logical', width: 252, height: 308 },
      { type: 'Logical', x: 1600, y: 700 },
    ]);
    expect(q('.companion').classList.contains('companion-expanded')).toBe(false);
  });

  it('grows upwards from the default corner while the call error line shows, and back when it goes', async () => {
    bridge = setup();
    // A window that moves and resizes as the page asks, in the corner the shell gives it.
    const rect = { x: 1656, y: 716, width: 252, height: 308 };
    bridge.answerBuiltin('window:outer_position', () => ({ x: rect.x, y: rect.y }));
    bridge.answerBuiltin('window:outer_size', () => ({ width: rect.width, height: rect.height }));
    bridge.answerBuiltin('window:current_monitor', screen(0, 0, 1920, 1080));
    bridge.answerBuiltin('window:set_size', (a: { width: number; height: number }) => {
      Object.assign(rect, { width: a.width, height: a.height });
      return null;
    });
    bridge.answerBuiltin('window:set_position', (a: { x: number; y: number }) => {
      Object.assign(rect, { x: a.x, y: a.y });
      return null;
    });
    bridge.fail('voice_call_start', 'Daemon HTTP /voice/start 500 Internal Server Error');
    await mount();
    expect(rect).toEqual({ x: 1656, y: 716, width: 252, height: 308 });

    // A call that fails to start shows its error outside a call.
    await click('[data-testid="phone-button"]');
    await settle(10);
    expect(q('.companion-call-error').textContent).toBe('后台服务未启动，请重启应用或托盘「重启服务」');
    expect(rect).toEqual({ x: 1656, y: 676, width: 252, height: 348 });

    // The next try clears the line: the window takes its height back, bottom edge kept.
    bridge.answer('voice_call_start', null);
    await click('[data-testid="phone-button"]');
    await settle(10);
    expect(host.root.querySelector('.companion-call-error')).toBeNull();
    expect(rect).toEqual({ x: 1656, y: 716, width: 252, height: 308 });
  });

  it('stays collapsed when the monitor cannot be read', async () => {
    bridge = setup();
    await mount();
    await click('[data-testid="expand-btn"]');
    expect(q('.companion').classList.contains('companion-expanded')).toBe(false);
  });

  it('raises the window on focus only once the session is launched', async () => {
    for (const launched of [true, false]) {
      act(() => render(null, host.root));
      bridge = setup({ launched });
      await mount();
      act(() => {
        bridge.emit('window:focus-changed', true);
        bridge.emit('window:focus-changed', false);
      });
      await settle();
      expect(bridge.callsOf('companion_raise').length, String(launched)).toBe(launched ? 2 : 0);
    }
  });
});

describe('workspace bar', () => {
  it('picks and clears the workspace', async () => {
    bridge = setup();
    bridge.answerBuiltin('dialog:open', 'D:\\work\\demo');
    bridge.answer('set_cursor_workspace', (a) => ({ workspace: a.workspace, label: a.workspace ? 'demo' : '选择工作区' }));
    await mount();
    expect(q('.workspace-btn').getAttribute('title')).toBe('选择项目目录作为助手工作区');
    expect(host.root.querySelector('.workspace-clear')).toBeNull();
    await click('.workspace-btn');
    expect(bridge.callsOf('dialog:open')[0]?.args).toEqual({
      options: { directory: true, multiple: false, title: '选择项目工作区' },
    });
    expect(bridge.callsOf('set_cursor_workspace').map((c) => c.args)).toEqual([{ workspace: 'D:\\work\\demo' }]);
    expect(q('.workspace-btn-label').textContent).toBe('demo');
    expect(q('.workspace-btn').getAttribute('title')).toBe('D:\\work\\demo');
    await click('.workspace-clear');
    expect(bridge.callsOf('set_cursor_workspace').at(-1)?.args).toEqual({ workspace: '' });
    expect(q('.workspace-btn-label').textContent).toBe('选择工作区');
    expect(host.root.querySelector('.workspace-clear')).toBeNull();

    bridge.answerBuiltin('dialog:open', null);
    const sets = bridge.callsOf('set_cursor_workspace').length;
    await click('.workspace-btn');
    expect(bridge.callsOf('set_cursor_workspace')).toHaveLength(sets);
  });

  it('turns the brush on and off through the shell and follows the overlay closing', async () => {
    bridge = setup();
    bridge.answer('companion_draw_show', null);
    bridge.answer('companion_draw_hide', null);
    bridge.answer('companion_draw_clear', null);
    await mount();
    const brush = () => q('[data-testid="brush-btn"]');
    await click('[data-testid="brush-btn"]');
    expect(bridge.calls.map((c) => c.name).filter((n) => n.startsWith('companion_draw') || n === 'companion_raise').slice(-2))
      .toEqual(['companion_draw_show', 'companion_raise']);
    expect(brush().classList.contains('active')).toBe(true);
    expect(brush().getAttribute('aria-label')).toBe('关闭画笔');
    await click('[data-testid="eraser-btn"]');
    expect(bridge.callsOf('companion_draw_clear')).toHaveLength(1);
    expect(brush().classList.contains('active')).toBe(true);
    act(() => {
      bridge.emit('companion-draw-exited', null);
    });
    expect(brush().getAttribute('aria-label')).toBe('画笔标注');

    bridge.fail('companion_draw_show', 'monitor not found');
    await click('[data-testid="brush-btn"]');
    expect(brush().classList.contains('active')).toBe(false);
    expect(console.error).toHaveBeenCalledWith('[draw] toggle brush failed:', 'monitor not found');
  });

  it('shows the DeepSeek Harness button and polls the relay by agent mode', async () => {
    const cases = [
      { mode: 'dsh', harness: true, polls: 0 },
      { mode: 'codex', harness: false, polls: 0 },
      { mode: ' mcp ', harness: false, polls: 2 },
      { mode: 'cursor', harness: false, polls: 2 },
    ];
    for (const c of cases) {
      act(() => render(null, host.root));
      bridge = setup({ agentMode: c.mode });
      await mount();
      await settle(4000);
      const harness = host.root.querySelector('[aria-label="打开 DeepSeek Harness"]');
      expect(harness !== null, c.mode).toBe(c.harness);
      expect(bridge.callsOf('companion_relay_status').length, c.mode).toBe(c.polls);
      const pill = q('[data-testid="mode-pill"]');
      expect(pill.textContent, c.mode).toBe(c.polls > 0 ? '监听中监听中 · 剩余 2m' : '休息');
    }
  });
});

describe('the screen', () => {
  it('renders daemon text as text in the consent dialog and answers it', async () => {
    bridge = setup();
    bridge.answer('companion_automation_consent_response', (a) => ({ ok: true, request_id: a.requestId, granted: a.granted }));
    await mount();
    act(() => {
      bridge.emit('companion-automation-consent', { request_id: 'r1', scope: '', tool: '', message: '<b>接管</b>' });
    });
    expect(q('.companion-consent-body').textContent).toBe('<b>接管</b>');
    expect(host.root.querySelector('.companion-consent-body b')).toBeNull();
    await click('.companion-consent-btn.is-confirm');
    expect(host.root.querySelector('.companion-consent-backdrop')).toBeNull();
    expect(bridge.callsOf('companion_automation_consent_response').map((c) => c.args)).toEqual([
      { requestId: 'r1', granted: true },
    ]);
  });

  it('redraws only the field for a typed key, and sends the text typed', async () => {
    bridge = setup();
    bridge.answer('companion_send_message', { ok: true, reply: '好', steps: [], task_id: 't1' });
    bridge.answer('show_task_toast', null);
    await mount();
    // Preact tells of every component it has drawn; a redraw of the whole
    // window on each key press was what made long texts slow to type.
    let windowDraws = 0;
    const previous = options.diffed;
    options.diffed = (vnode) => {
      if (vnode.type === CompanionWindow) windowDraws += 1;
      previous?.(vnode);
    };
    try {
      const input = q<HTMLInputElement>('[data-testid="chat-input"]');
      for (const typed of ['查', '查一', '查一下 @']) {
        act(() => {
          input.value = typed;
          input.setSelectionRange(typed.length, typed.length);
          input.dispatchEvent(new Event('input', { bubbles: true }));
        });
        await settle();
        expect(q<HTMLInputElement>('[data-testid="chat-input"]').value).toBe(typed);
      }
      expect(windowDraws).toBe(0);
      // The field still opens its mention list on "@".
      expect(host.root.querySelector('.mention-popover')).not.toBeNull();
    } finally {
      options.diffed = previous;
    }
    await click('[data-testid="send-btn"]');
    expect(bridge.callsOf('companion_send_message').map((c) => (c.args as { text: string }).text)).toEqual([
      '查一下 @',
    ]);
  });

  it('closes the completion list when the send button submits its text', async () => {
    for (const typed of ['/demo', '看看 @src']) {
      act(() => render(null, host.root));
      bridge = setup();
      bridge.answer('mkflow_list', { flows: [{ name: 'demo', display_name: '', steps: 2, mode: 'trace', event_count: 1 }] });
      bridge.answer('mkflow_collection_list', { collections: [] });
      bridge.answer('list_workspace_mention_files', [{ path: '/w/src/a.ts', rel: 'src/a.ts' }]);
      bridge.answer('mkflow_execute', () => new Promise(() => {}));
      bridge.answer('companion_send_message', () => new Promise(() => {}));
      await mount();
      const input = q<HTMLInputElement>('[data-testid="chat-input"]');
      act(() => {
        input.value = typed;
        input.setSelectionRange(typed.length, typed.length);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await settle();
      expect(host.root.querySelector('.mention-item'), typed).not.toBeNull();
      await click('[data-testid="send-btn"]');
      expect(q<HTMLInputElement>('[data-testid="chat-input"]').value, typed).toBe('');
      expect(host.root.querySelector('.mention-popover'), typed).toBeNull();
    }
  });

  it('stays in the conversation when a call starts during the completed mode of a finished task', async () => {
    bridge = setup();
    bridge.answer('voice_call_start', null);
    await mount();
    const pill = () => q('[data-testid="mode-pill"]').getAttribute('data-mode');
    act(() => {
      bridge.emit('companion-mkflow-done', { ok: true, flow: '', message: '' });
    });
    expect(pill()).toBe('completed');
    await settle(1000);
    await click('[data-testid="phone-button"]');
    expect(pill()).toBe('conversation');
    await settle(2000);
    expect(pill()).toBe('conversation');
  });

  it('shows the toolbar texts on the pill at rest: a step for a few seconds, a failure until the next action', async () => {
    bridge = setup();
    const refused = 'Agent 服务不可用，请确认后台 Daemon 已启动：connection refused';
    let recording = false;
    bridge
      .answer('mkflow_list', { flows: [{ name: 'demo', display_name: '', steps: 2, mode: 'trace', event_count: 1 }] })
      .answer('mkflow_collection_list', { collections: [] })
      .answer('get_mkflow_config', { record_mode: 'trace' })
      .answer('mkflow_window_status', {})
      .answer('mkflow_record_status', () => ({ active: recording }))
      .answer('mkflow_execute_status', { running: false, flow: '' })
      .fail('mkflow_record_start', refused);
    await mount();
    const detail = () => host.root.querySelector<HTMLElement>('[data-testid="mode-detail"]');
    expect(detail()).toBeNull();

    await click('[data-testid="mkflow-record"]');
    expect(q('[data-testid="mode-pill"]').getAttribute('data-mode')).toBe('resting');
    expect(detail()?.textContent).toBe(`${Array.from(refused).slice(0, 14).join('')}…`);
    expect(detail()?.title).toBe(refused);
    expect(detail()?.classList.contains('is-failed')).toBe(true);
    expect(q('[data-testid="mkflow-toolbar"]').getAttribute('data-status')).toBe(refused);
    await settle(20000);
    expect(detail()?.title).toBe(refused);

    // The next try goes through: its text replaces the failure, and goes after a few seconds.
    bridge.answer('mkflow_record_start', () => {
      recording = true;
      return { ok: true };
    });
    await click('[data-testid="mkflow-record"]');
    expect(detail()?.title).toBe('正在录制轨迹（trace，连续回放）…');
    expect(detail()?.classList.contains('is-failed')).toBe(false);
    await settle(6000);
    expect(detail()).toBeNull();

    // A failure goes once the user acts on the toolbar again, even without a new text.
    bridge.fail('mkflow_record_stop', refused);
    await click('[data-testid="mkflow-record"]');
    expect(detail()?.classList.contains('is-failed')).toBe(true);
    await click('[data-testid="mkflow-picker"]');
    expect(detail()).toBeNull();
  });

  it('says the services restart and keeps a task that could not be sent meanwhile in the field, ready to send', async () => {
    bridge = setup();
    const unreachable =
      'Agent 服务不可用，请确认后台 Daemon 已启动：error sending request for url (http://127.0.0.1:18766/agent/chat): connection refused';
    bridge.fail('companion_send_message', unreachable).answer('show_task_toast', null);
    await mount();
    const detail = () => host.root.querySelector<HTMLElement>('[data-testid="mode-detail"]');
    const field = () => q<HTMLInputElement>('[data-testid="chat-input"]');
    expect(detail()).toBeNull();

    act(() => {
      bridge.emit('companion-services-restarting', { restarting: true });
    });
    expect(q('[data-testid="mode-pill"]').textContent).toBe('休息服务正在重启…');
    expect(detail()?.classList.contains('is-failed')).toBe(false);

    act(() => {
      field().value = '整理桌面';
      field().dispatchEvent(new Event('input', { bubbles: true }));
    });
    act(() => {
      field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle(200);
    expect(bridge.callsOf('companion_send_message')).toHaveLength(1);
    expect(field().value).toBe('整理桌面');
    expect(field().disabled).toBe(false);
    expect(q<HTMLButtonElement>('[data-testid="send-btn"]').disabled).toBe(false);
    expect(q('[data-testid="mode-pill"]').textContent).toBe('休息服务正在重启…');
    const bodies = bridge.callsOf('show_task_toast').map((c) => (c.args as { body: string }).body);
    expect(bodies).toEqual(['发送任务失败：服务正在重启。文字已留在输入框，重启完成后可再次发送。']);

    // The services are back: the pill rests, and the same text goes out on the next send.
    act(() => {
      bridge.emit('companion-services-restarting', { restarting: false });
    });
    expect(detail()).toBeNull();
    bridge.answer('companion_send_message', { ok: true, reply: '好', steps: [], task_id: 't1' });
    await click('[data-testid="send-btn"]');
    expect(bridge.callsOf('companion_send_message').map((c) => (c.args as { text: string }).text)).toEqual([
      '整理桌面',
      '整理桌面',
    ]);
    expect(field().value).toBe('');
  });

  it('disables the input while a task runs and cuts long hints in the pill', async () => {
    bridge = setup();
    bridge.answer('mkflow_execute', () => new Promise(() => {}));
    bridge.answer('companion_send_message', () => new Promise(() => {}));
    await mount();
    const input = q<HTMLInputElement>('[data-testid="chat-input"]');
    act(() => {
      input.value = '/export_weekly_report';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click('[data-testid="send-btn"]');
    expect(q('[data-testid="mode-detail"]').textContent).toBe('执行 mkflow: exp…');
    expect(q<HTMLButtonElement>('[data-testid="send-btn"]').disabled).toBe(true);
    expect(q<HTMLInputElement>('[data-testid="chat-input"]').disabled).toBe(true);
  });
});

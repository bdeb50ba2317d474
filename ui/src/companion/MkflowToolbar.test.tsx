import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FlowCollection, FlowSummary } from '../shared/records';
import { installFakeBridge } from '../testing/fakeBridge';
import { advance, screenHostWithFakeTimers, settle } from '../testing/screenHost';
import { MkflowToolbar } from './MkflowToolbar';
import type { MkflowToolbarState } from './MkflowToolbarController';
import {
  INITIAL_TOOLBAR_STATE,
  MkflowToolbarController,
  buttonStates,
  pickFailureText,
  recordingName,
  selectionLabel,
  windowFullName,
} from './MkflowToolbarController';

const FLOWS: FlowSummary[] = [
  { name: 'trace_a', display_name: '打开日报', steps: 6, mode: 'trace', event_count: 40 },
  { name: 'flow_b', display_name: '', steps: 3, mode: 'template', event_count: 9 },
  { name: 'trace_c', display_name: '归档', steps: 2, mode: 'trace', event_count: 12 },
];
const COLLECTIONS: FlowCollection[] = [
  { id: 'morning', name: '早间例行', description: '打开日报并整理', flows: [{ flow: 'trace_a' }, { flow: 'flow_b' }], flow_count: 2 },
  { name: '无编号合集', description: '', flows: [{ flow: 'gone' }], missing: 1 },
];

let statuses: string[];
let busy = false;
let typed = '';

const host = screenHostWithFakeTimers();
beforeEach(() => {
  statuses = [];
  busy = false;
  typed = '';
});
const q = <T extends HTMLElement = HTMLButtonElement>(id: string) => host.root.querySelector<T>(`[data-testid="${id}"]`);

interface DaemonState {
  flows: FlowSummary[];
  collections: FlowCollection[];
  recording: boolean;
  running: string;
}

function daemon(initial: Partial<DaemonState> = {}) {
  const d: DaemonState = { flows: FLOWS, collections: COLLECTIONS, recording: false, running: '', ...initial };
  const bridge = installFakeBridge({ label: 'companion' })
    .answer('mkflow_list', () => ({ flows: d.flows }))
    .answer('mkflow_collection_list', () => ({ collections: d.collections }))
    .answer('get_mkflow_config', { record_mode: 'trace' })
    .answer('mkflow_window_status', {})
    .answer('mkflow_record_status', () => ({ active: d.recording }))
    .answer('mkflow_execute_status', () => ({ running: d.running !== '', flow: d.running }))
    .answer('mkflow_record_start', () => {
      d.recording = true;
      return { ok: true };
    })
    .answer('mkflow_execute', { ok: true })
    .answer('mkflow_collection_run', { ok: true })
    .answer('mkflow_cancel', { ok: true });
  return { d, bridge };
}

async function mount(): Promise<void> {
  const draw = () =>
    render(
      <MkflowToolbar
        userText={typed}
        disabled={busy}
        onStatus={(s) => statuses.push(s)}
        now={() => new Date(Date.UTC(2026, 2, 15, 9, 30, 7))}
      />,
      host.root,
    );
  act(draw);
  await settle();
}

async function redraw(): Promise<void> {
  act(() =>
    render(<MkflowToolbar userText={typed} disabled={busy} onStatus={(s) => statuses.push(s)} />, host.root),
  );
  await settle();
}

async function click(id: string): Promise<void> {
  act(() => q(id)!.click());
  await settle();
}

const enabled = () => ['mkflow-window', 'mkflow-record', 'mkflow-picker', 'mkflow-run'].map((id) => !q(id)!.disabled);

describe('pure rules', () => {
  it('labels a selection', () => {
    expect(selectionLabel(null)).toBe('无 mkflow');
    expect(selectionLabel({ kind: 'collection', id: 'm', name: '早间例行', flow_count: 2, description: '' })).toBe('早间例行（合集 2条）');
    expect(selectionLabel({ kind: 'flow', name: 'trace_a', display_name: '打开日报', steps: 6 })).toBe('打开日报 (6步)');
    expect(selectionLabel({ kind: 'flow', name: 'flow_b', display_name: '', steps: 3 })).toBe('flow_b (3步)');
  });

  it('names recordings after the mode and the UTC time', () => {
    const at = new Date(Date.UTC(2026, 2, 15, 9, 30, 7));
    expect(recordingName('trace', at)).toBe('trace_20260315093007');
    expect(recordingName('template', at)).toBe('flow_20260315093007');
  });

  it('words the window pick', () => {
    expect(
      [['cancelled'], ['timeout'], [undefined], [''], ['no window under the pointer']].map(([e]) => pickFailureText(e)),
    ).toEqual([
      '已取消选择窗口',
      '选择窗口超时，未设置窗口坐标系',
      '选择窗口失败：unknown',
      '选择窗口失败：unknown',
      '选择窗口失败：no window under the pointer',
    ]);
    expect(windowFullName({ owner: '', name: 'Notes' })).toBe('Notes');
    expect(windowFullName({ owner: 'Editor', name: 'Report' })).toBe('Editor - Report');
  });

  it('derives the buttons from the situation', () => {
    const sel = { kind: 'flow' as const, name: 'trace_a', display_name: '', steps: 1 };
    const idle: MkflowToolbarState = { ...INITIAL_TOOLBAR_STATE, flows: FLOWS, selection: sel };
    const cases: [string, MkflowToolbarState, boolean, boolean[]][] = [
      ['idle, with a selection', idle, false, [false, false, false, false]],
      ['idle, no flows', { ...INITIAL_TOOLBAR_STATE }, false, [false, false, true, true]],
      ['picking', { ...idle, toolbarWorking: true, windowPicking: true }, false, [true, true, true, false]],
      ['recording', { ...idle, recordingActive: true }, false, [false, false, false, false]],
      ['running', { ...idle, runActive: true }, false, [true, true, true, false]],
      ['running without selection', { ...idle, selection: null, runActive: true }, false, [true, true, true, false]],
      ['companion busy', idle, true, [true, true, true, true]],
    ];
    for (const [name, state, disabled, expected] of cases) {
      const b = buttonStates(state, disabled);
      expect([b.windowDisabled, b.recordDisabled, b.pickerDisabled, b.runDisabled], name).toEqual(expected);
    }
  });
});

describe('the controller state', () => {
  it('tells its listeners each change with the state; once disposed nothing changes and nobody hears', () => {
    const controller = new MkflowToolbarController();
    const heard: [boolean, string | null][] = [];
    controller.subscribe((state) => heard.push([state.menuOpen, state.selection?.name ?? null]));
    controller.toggleMenu();
    controller.choose({ kind: 'flow', name: 'flow_b', display_name: '', steps: 3 });
    // Nothing to close: nothing is told.
    controller.closeMenu();
    controller.toggleMenu();
    controller.dispose();
    controller.closeMenu();
    controller.choose({ kind: 'flow', name: 'trace_c', display_name: '归档', steps: 2 });
    expect(heard).toEqual([
      [true, null],
      [false, 'flow_b'],
      [true, 'flow_b'],
    ]);
    expect([controller.state.menuOpen, controller.state.selection?.name]).toEqual([true, 'flow_b']);
  });
});

describe('MkflowToolbar first display', () => {
  it('selects the first collection and names it in the picker', async () => {
    daemon();
    await mount();
    expect(q('mkflow-picker')!.title).toBe('选择 mkflow：早间例行（合集 2条）');
    expect(q('mkflow-run')!.title).toBe('执行 早间例行（合集 2条）');
    expect(enabled()).toEqual([true, true, true, true]);
  });

  it('disables the picker and the run button when there is nothing to run', async () => {
    daemon({ flows: [], collections: [] });
    await mount();
    expect(q('mkflow-picker')!.title).toBe('选择 mkflow：无 mkflow');
    expect(enabled()).toEqual([true, true, false, false]);
  });

  it('takes the record mode and the target window the daemon already has', async () => {
    const { bridge } = daemon();
    bridge
      .answer('get_mkflow_config', { record_mode: 'template' })
      .answer('mkflow_window_status', { window: { owner: 'Editor', name: 'Report' } });
    await mount();
    expect(q('mkflow-window')!.classList.contains('has-window')).toBe(true);
    expect(q('mkflow-window')!.getAttribute('aria-label')).toBe('清除窗口坐标系：Editor');
    expect(q('mkflow-record')!.title).toBe('录制 mkflow（以 Editor 为坐标系）');
    await click('mkflow-record');
    expect(bridge.callsOf('mkflow_record_start')[0]!.args).toEqual({ name: 'flow_20260315093007', mode: 'template' });
    expect(statuses).toEqual(['正在录制 mkflow…']);
  });

  it('logs a failed list load and keeps the lists', async () => {
    const { bridge } = daemon();
    bridge.fail('mkflow_collection_list', 'Daemon HTTP GET /mkflow/collection/list 500 Internal Server Error');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount();
    expect(errors).toHaveBeenCalledWith('[mkflow] list failed:', 'Daemon HTTP GET /mkflow/collection/list 500 Internal Server Error');
    expect(q('mkflow-picker')!.disabled).toBe(true);
    expect(statuses).toEqual([]);
  });
});

describe('MkflowToolbar recording', () => {
  it('reports a stop from the toolbar once, even when the push comes before the answer, and selects the new flow', async () => {
    const { d, bridge } = daemon();
    await mount();
    await click('mkflow-record');
    expect(statuses).toEqual(['正在录制轨迹（trace，连续回放）…']);
    expect(q('mkflow-record')!.getAttribute('aria-label')).toBe('停止录制 mkflow');
    let answerStop: () => void = () => {};
    bridge.answer(
      'mkflow_record_stop',
      () =>
        new Promise((resolve) => {
          answerStop = () => resolve({ ok: true, name: 'trace_20260315093007' });
        }),
    );
    await click('mkflow-record');
    d.recording = false;
    d.flows = [...FLOWS, { name: 'trace_20260315093007', display_name: '', steps: 4, mode: 'trace', event_count: 30 }];
    bridge.emit('companion-mkflow-recording', { active: false, name: 'trace_20260315093007', mode: 'trace', already_stopped: false });
    await advance(1500);
    answerStop();
    await settle();
    await advance(3000);
    bridge.emit('companion-mkflow-recording', { active: false, name: '', mode: '', already_stopped: true });
    await settle();
    expect(statuses).toEqual(['正在录制轨迹（trace，连续回放）…', '录制完成：trace_20260315093007']);
    expect(q('mkflow-picker')!.title).toBe('选择 mkflow：trace_20260315093007 (4步)');
  });

  it('ignores a status poll sent before its own stop, so the stop is still reported once', async () => {
    const { d, bridge } = daemon();
    await mount();
    await click('mkflow-record');
    let answerPoll: () => void = () => {};
    bridge.answer('mkflow_record_status', () => new Promise((resolve) => (answerPoll = () => resolve({ active: true }))));
    await advance(1500);
    bridge.answer('mkflow_record_stop', { ok: true, name: 'trace_20260315093007' });
    d.recording = false;
    await click('mkflow-record');
    answerPoll();
    await settle();
    bridge.answer('mkflow_record_status', () => ({ active: d.recording }));
    await advance(3000);
    expect(statuses).toEqual(['正在录制轨迹（trace，连续回放）…', '录制完成：trace_20260315093007']);
    expect(q('mkflow-record')!.classList.contains('recording')).toBe(false);
  });

  it('reports a recording the daemon ended by itself once, through the push, and reloads the lists', async () => {
    const { d, bridge } = daemon();
    await mount();
    await click('mkflow-record');
    const loads = bridge.callsOf('mkflow_list').length;
    d.recording = false;
    bridge.emit('companion-mkflow-recording', { active: false, name: 'x', mode: 'trace', already_stopped: false });
    await advance(4500);
    expect(statuses.slice(1)).toEqual(['录制完成（已保存到 mkflow 列表）']);
    expect(bridge.callsOf('mkflow_list').length).toBe(loads + 1);
    expect(q('mkflow-record')!.getAttribute('aria-label')).toBe('录制 mkflow');
  });

  it('reports an end that only the poll sees once, and a late push adds nothing', async () => {
    const { d, bridge } = daemon();
    await mount();
    await click('mkflow-record');
    await advance(1500);
    d.recording = false;
    await advance(1500);
    await advance(1500);
    bridge.emit('companion-mkflow-recording', { active: false, name: 'x', mode: 'trace', already_stopped: false });
    await settle();
    expect(statuses.slice(1)).toEqual(['录制完成（已保存到 mkflow 列表）']);
  });

  it('follows a recording started elsewhere', async () => {
    const { bridge } = daemon();
    await mount();
    bridge.emit('companion-mkflow-recording', { active: true, name: 'x', mode: 'trace', already_stopped: false });
    await settle();
    expect(q('mkflow-record')!.classList.contains('recording')).toBe(true);
    expect(q('mkflow-record')!.title).toBe('停止录制');
  });

  it('shows a rejected start and keeps the recording state', async () => {
    const { bridge } = daemon();
    bridge.fail('mkflow_record_start', 'Agent 服务不可用，请确认后台 Daemon 已启动：connection refused');
    await mount();
    await click('mkflow-record');
    expect(statuses).toEqual(['Agent 服务不可用，请确认后台 Daemon 已启动：connection refused']);
    expect(q('mkflow-record')!.classList.contains('recording')).toBe(false);
    expect(q('mkflow-record')!.disabled).toBe(false);
  });
});

describe('MkflowToolbar window pick', () => {
  it('shows what the pick answered', async () => {
    const cases: [unknown, string, boolean][] = [
      [{ ok: true, window: { owner: '', name: 'Notes' } }, '已设置窗口坐标系：Notes，之后录制/执行以该窗口为准', true],
      [{ ok: true, window: { owner: 'Editor', name: 'Report' } }, '已设置窗口坐标系：Editor - Report，之后录制/执行以该窗口为准', true],
      [{ ok: false, error: 'cancelled' }, '已取消选择窗口', false],
      [{ ok: false, error: 'timeout' }, '选择窗口超时，未设置窗口坐标系', false],
      [{ ok: false }, '选择窗口失败：unknown', false],
    ];
    for (const [answer, status, set] of cases) {
      act(() => render(null, host.root));
      statuses = [];
      let reply: () => void = () => {};
      daemon().bridge.answer('mkflow_window_pick', () => new Promise((resolve) => (reply = () => resolve(answer as never))));
      await mount();
      await click('mkflow-window');
      expect(q('mkflow-window')!.classList.contains('picking')).toBe(true);
      expect(q('mkflow-window')!.title).toBe('请点击要作为录制坐标系的窗口…');
      expect(enabled()).toEqual([false, false, false, true]);
      reply();
      await settle();
      expect(statuses, status).toEqual(['请点击要作为录制坐标系的窗口…（Esc 取消）', status]);
      expect(q('mkflow-window')!.classList.contains('has-window'), status).toBe(set);
      expect(q('mkflow-window')!.classList.contains('picking')).toBe(false);
      expect(enabled()).toEqual([true, true, true, true]);
    }
  });

  it('clears the target window, and keeps it when the clear is refused', async () => {
    const { bridge } = daemon();
    bridge.answer('mkflow_window_status', { window: { owner: 'Editor', name: 'Report' } }).fail('mkflow_window_clear', 'Daemon HTTP /mkflow/window/clear 500 Internal Server Error');
    await mount();
    await click('mkflow-window');
    expect(q('mkflow-window')!.classList.contains('has-window')).toBe(true);
    bridge.answer('mkflow_window_clear', { ok: true });
    await click('mkflow-window');
    expect(q('mkflow-window')!.classList.contains('has-window')).toBe(false);
    expect(statuses).toEqual(['Daemon HTTP /mkflow/window/clear 500 Internal Server Error', '已清除窗口坐标系，恢复屏幕坐标']);
  });
});

describe('MkflowToolbar runs', () => {
  it('runs a collection with the default text and a flow with the trimmed chat text', async () => {
    const { bridge } = daemon();
    await mount();
    await click('mkflow-run');
    expect(bridge.callsOf('mkflow_collection_run')[0]!.args).toEqual({ id: 'morning', text: '请按顺序执行合集轨迹', mode: 'sequential' });
    expect(statuses).toEqual(['开始顺序执行合集：早间例行（纯物理回放）']);
    expect(q('mkflow-run')!.title).toBe('终止 mkflow 执行');
    expect(enabled()).toEqual([false, false, false, true]);
    bridge.emit('companion-mkflow-done', { ok: true, flow: '早间例行', message: '执行完成' });
    await settle();
    typed = '  hello  ';
    await redraw();
    await click('mkflow-picker');
    act(() => host.root.querySelectorAll<HTMLButtonElement>('[data-testid="mkflow-menu-flow"]')[1]!.click());
    await settle();
    expect(q('mkflow-menu')).toBeNull();
    await click('mkflow-run');
    expect(bridge.callsOf('mkflow_execute')[0]!.args).toEqual({ flow: 'flow_b', text: 'hello' });
    expect(statuses.at(-1)).toBe('开始执行 mkflow：flow_b');
  });

  it('ignores a run-status poll sent before its own start, so a second click stops rather than runs again', async () => {
    const { d, bridge } = daemon();
    await mount();
    let answerPoll: () => void = () => {};
    bridge.answer('mkflow_execute_status', () => new Promise((resolve) => (answerPoll = () => resolve({ running: false, flow: '' }))));
    await advance(1500);
    d.running = '早间例行';
    await click('mkflow-run');
    answerPoll();
    await settle();
    expect(q('mkflow-run')!.title).toBe('终止 mkflow 执行');
    await click('mkflow-run');
    expect(bridge.callsOf('mkflow_collection_run')).toHaveLength(1);
    expect(bridge.callsOf('mkflow_cancel')).toHaveLength(1);
    // Polls sent after the start are followed again.
    bridge.answer('mkflow_execute_status', () => ({ running: d.running !== '', flow: d.running }));
    d.running = '';
    await advance(1500);
    expect(q('mkflow-run')!.title).toBe('执行 早间例行（合集 2条）');
  });

  it('uses a collection name where it has no id', async () => {
    const { bridge } = daemon({ collections: [COLLECTIONS[1]!] });
    await mount();
    await click('mkflow-run');
    expect(bridge.callsOf('mkflow_collection_run')[0]!.args.id).toBe('无编号合集');
  });

  it('turns a rejected start back into a run button with the rejection as status', async () => {
    const { bridge } = daemon();
    bridge.fail('mkflow_collection_run', 'Daemon HTTP /mkflow/collection/run 404 Not Found');
    await mount();
    await click('mkflow-run');
    expect(statuses).toEqual(['Daemon HTTP /mkflow/collection/run 404 Not Found']);
    expect(q('mkflow-run')!.classList.contains('executing')).toBe(false);
  });

  it('reports the end of a run by its message only when it failed', async () => {
    const cases: [boolean, string, string[]][] = [
      [true, '执行完成', []],
      [false, '', []],
      [false, '  回放失败：窗口不存在 ', ['回放失败：窗口不存在']],
    ];
    for (const [ok, message, expected] of cases) {
      act(() => render(null, host.root));
      statuses = [];
      const { d, bridge } = daemon({ running: 'trace_a' });
      await mount();
      expect(q('mkflow-run')!.classList.contains('executing')).toBe(true);
      d.running = '';
      bridge.emit('companion-mkflow-done', { ok, flow: 'trace_a', message });
      await settle();
      expect(statuses, message).toEqual(expected);
      expect(q('mkflow-run')!.classList.contains('executing')).toBe(false);
    }
  });

  it('selects a flow that runs from elsewhere, stops it, and is disabled while the companion is busy', async () => {
    const { d, bridge } = daemon({ collections: [COLLECTIONS[0]!] });
    await mount();
    expect(q('mkflow-picker')!.title).toBe('选择 mkflow：早间例行（合集 2条）');
    // The selected collection is deleted in the settings; the next list load drops it.
    d.collections = [];
    bridge.emit('companion-mkflow-recording', { active: true, name: '', mode: '', already_stopped: false });
    bridge.emit('companion-mkflow-recording', { active: false, name: '', mode: '', already_stopped: false });
    await settle();
    expect(q('mkflow-picker')!.title).toBe('选择 mkflow：无 mkflow');
    d.running = 'trace_c';
    await advance(1500);
    expect(q('mkflow-picker')!.title).toBe('选择 mkflow：归档 (2步)');
    expect(q('mkflow-run')!.title).toBe('终止 mkflow 执行');
    busy = true;
    await redraw();
    expect(q('mkflow-run')!.disabled).toBe(true);
    busy = false;
    await redraw();
    await click('mkflow-run');
    expect(bridge.callsOf('mkflow_cancel')).toHaveLength(1);
    expect(statuses.at(-1)).toBe('正在终止 mkflow…');
  });

  it('stops a run without any selection', async () => {
    const { bridge } = daemon({ flows: [], collections: [], running: 'elsewhere' });
    await mount();
    expect(q('mkflow-run')!.disabled).toBe(false);
    await click('mkflow-run');
    expect(bridge.callsOf('mkflow_cancel')).toHaveLength(1);
  });
});

describe('MkflowToolbar menu', () => {
  it('lists collections then flows, marks the selection and the missing, and closes on a press outside', async () => {
    daemon();
    await mount();
    await click('mkflow-picker');
    const menu = q<HTMLElement>('mkflow-menu')!;
    expect([...menu.children].map((el) => el.textContent)).toEqual([
      '合集（顺序执行）',
      '早间例行2条',
      '无编号合集1条',
      '轨迹',
      '打开日报6步',
      'flow_b3步',
      '归档2步',
    ]);
    const items = menu.querySelectorAll<HTMLElement>('.mkflow-menu-item');
    expect(items[0]!.classList.contains('selected')).toBe(true);
    expect(items[1]!.classList.contains('mkflow-menu-item-warn')).toBe(true);
    expect(items[1]!.title).toBe('合集 无编号合集（1条轨迹，1条缺失）：无说明');
    expect(items[0]!.title).toBe('合集 早间例行（2条轨迹）：打开日报并整理');
    expect(items[3]!.title).toBe('flow_b (3步)');
    act(() => {
      document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    });
    await settle();
    expect(q('mkflow-menu')).toBeNull();
    await click('mkflow-picker');
    await click('mkflow-picker');
    expect(q('mkflow-menu')).toBeNull();
  });
});

describe('MkflowToolbar lifetime', () => {
  it('polls every 1500 ms while shown and stops polling and listening when it goes away', async () => {
    const { bridge } = daemon();
    await mount();
    await advance(4500);
    expect(bridge.callsOf('mkflow_record_status')).toHaveLength(3);
    expect(bridge.callsOf('mkflow_execute_status')).toHaveLength(4);
    act(() => render(null, host.root));
    await advance(6000);
    expect(bridge.callsOf('mkflow_record_status')).toHaveLength(3);
    expect(bridge.listenerCount('companion-mkflow-recording') + bridge.listenerCount('companion-mkflow-done')).toBe(0);
  });
});

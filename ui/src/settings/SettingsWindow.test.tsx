import { render } from 'preact';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import { screenHostWithFakeTimers } from '../testing/screenHost';
import { createSettingsModels, SettingsScreen } from './SettingsWindow';
import type { SettingsModels } from './SettingsWindow';
import { RELOAD_INTERVAL_MS } from './settingsFrame';
import { answerRunningSystem, SETUP, settle, STATUS } from '../testing/settingsTestSupport';
import { OK_TEXT } from '../shared/pageDialog';
import { answerBox } from '../testing/pageDialogs';

const host = screenHostWithFakeTimers();

const RELOAD_STEPS = [
  'get_service_status',
  'get_agent_setup_config',
  'mkflow_list',
  'mkflow_collection_list',
  'get_mkflow_config',
  'get_dual_machine_config',
  'get_capture_status',
  'edge_models_status',
];

let models: SettingsModels;

function mount(bridge: FakeBridge): FakeBridge {
  models = createSettingsModels();
  render(<SettingsScreen models={models} />, host.root);
  return bridge;
}

function q<T extends Element = HTMLElement>(testId: string): T | null {
  return host.root.querySelector<T>(`[data-testid="${testId}"]`);
}

function typeInto(input: HTMLInputElement, text: string): void {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

describe('settings reload', () => {
  it('keeps "加载中…" and loads nothing else while the status cannot be read', async () => {
    const bridge = mount(answerRunningSystem(installFakeBridge()).fail('get_service_status', 'daemon down'));
    await settle();
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS);
    await settle();
    expect(q('service-status-card')?.textContent).toContain('加载中…');
    expect(bridge.callsOf('get_service_status')).toHaveLength(2);
    for (const later of ['get_agent_setup_config', 'mkflow_list', 'get_dual_machine_config', 'edge_models_status']) {
      expect(bridge.callsOf(later)).toHaveLength(0);
    }
    expect(models.engine.form.form).toBeNull();
    expect(models.mkflow.dualMachine.draft.form).toBeNull();
  });

  it('runs the eight steps in order once the status answers, and loads the IM form and plug-ins at mount', async () => {
    const bridge = mount(answerRunningSystem(installFakeBridge()));
    await settle();
    const order = bridge.calls.map((c) => c.name);
    expect(order.filter((name) => RELOAD_STEPS.includes(name))).toEqual(RELOAD_STEPS);
    expect(order).toContain('get_im_config');
    expect(order).toContain('list_installed_webui_plugins');
    expect(models.engine.form.form?.agent_mode).toBe('codex');
    expect(models.mkflow.recordMode.form).toBe('template');
    expect(models.mkflow.dualMachine.state.get().captureRunning).toBe(true);
    expect(models.mkflow.state.get().flows).toHaveLength(1);
    expect(q('service-status-card')?.textContent).toContain('127.0.0.1:18765');
    expect(host.root.textContent).not.toContain(STATUS.socket_token);
    expect(host.root.textContent).not.toContain(SETUP.llm_api_key);
  });

  it('empties the flow and collection lists when the daemon stops, keeping capture running', async () => {
    const bridge = mount(answerRunningSystem(installFakeBridge()));
    await settle();
    expect(models.mkflow.state.get().collections).toHaveLength(1);
    for (const name of ['mkflow_list', 'mkflow_collection_list', 'get_capture_status', 'edge_models_status']) {
      bridge.fail(name, 'Agent 服务不可用，请确认后台 Daemon 已启动：connection refused');
    }
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS);
    await settle();
    const state = models.mkflow.state.get();
    expect(state.flows).toEqual([]);
    expect(state.collections).toEqual([]);
    expect(models.mkflow.dualMachine.state.get().captureRunning).toBe(true);
    expect(state.edgeReadError).toBe('环境检查失败：Agent 服务不可用，请确认后台 Daemon 已启动');
  });

  it('keeps an unsaved engine edit across reloads until it is saved', async () => {
    let stored = { ...SETUP, codex_timeout_sec: 1800 };
    const bridge = mount(
      answerRunningSystem(installFakeBridge())
        .answer('get_agent_setup_config', () => stored)
        .answer('save_agent_setup_config', ({ config }) => {
          stored = { ...config };
          return 'Codex 配置已保存；任务将使用 Codex 当前登录态并自动连接Zavad MCP';
        })
        .answer('restart_services', null),
    );
    await settle();
    typeInto(q<HTMLInputElement>('codex-timeout')!, '600');
    for (let i = 0; i < 2; i += 1) {
      await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS);
      await settle();
    }
    expect(bridge.callsOf('get_agent_setup_config').length).toBeGreaterThanOrEqual(3);
    expect(q<HTMLInputElement>('codex-timeout')!.value).toBe('600');

    q('engine-save')!.click();
    await settle();
    expect(stored.codex_timeout_sec).toBe(600);
    // The save ends with the page's own notice; the save runs until it is dismissed.
    expect(q<HTMLButtonElement>('engine-save')!.disabled).toBe(true);
    expect(await answerBox(OK_TEXT)).toMatchObject({
      kind: 'notice',
      text: 'Codex 配置已保存；任务将使用 Codex 当前登录态并自动连接Zavad MCP',
      buttons: [OK_TEXT],
    });
    await settle();
    expect(q<HTMLButtonElement>('engine-save')!.disabled).toBe(false);
    // Saved: later reloads show the stored record again.
    stored = { ...stored, codex_timeout_sec: 900 };
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS);
    await settle();
    expect(q<HTMLInputElement>('codex-timeout')!.value).toBe('900');
  });

  it('follows the stored engine again once an edit changed nothing, and marks only real unsaved edits', async () => {
    let stored = { ...SETUP, agent_mode: 'codex' };
    const bridge = mount(
      answerRunningSystem(installFakeBridge())
        .answer('get_agent_setup_config', () => stored)
        .answer('save_agent_setup_config', ({ config }) => {
          stored = { ...config };
          return 'ok';
        })
        .answer('restart_services', null),
    );
    await settle();
    // A click on the engine already selected, then the entry screen switches the engine.
    q('engine-card-codex')!.click();
    await settle();
    expect(q('engine-unsaved')).toBeNull();
    stored = { ...stored, agent_mode: 'dsh' };
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS);
    await settle();
    expect(q('engine-card-dsh')!.getAttribute('aria-selected')).toBe('true');
    q('engine-save')!.click();
    await settle();
    expect((bridge.callsOf('save_agent_setup_config')[0]!.args as { config: { agent_mode: string } }).config.agent_mode).toBe('dsh');
    await answerBox(OK_TEXT);

    // A real edit shows the marker until it is taken back.
    q('engine-card-codex')!.click();
    await settle();
    expect(q('engine-unsaved')?.textContent).toBe('未保存');
    q('engine-card-dsh')!.click();
    await settle();
    expect(q('engine-unsaved')).toBeNull();
  });

  it('skips a timed reload while the previous one still runs', async () => {
    let release: () => void = () => undefined;
    const bridge = mount(
      answerRunningSystem(installFakeBridge()).answer(
        'mkflow_list',
        () => new Promise((resolve) => (release = () => resolve({ flows: [] }))),
      ),
    );
    await settle();
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS * 3);
    await settle();
    expect(bridge.callsOf('get_service_status')).toHaveLength(1);
    release();
    await settle();
    expect(bridge.callsOf('edge_models_status')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS);
    await settle();
    expect(bridge.callsOf('get_service_status')).toHaveLength(2);
  });

  it('stops the timed reload when the screen goes away', async () => {
    const bridge = mount(answerRunningSystem(installFakeBridge()));
    await settle();
    render(null, host.root);
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS * 3);
    expect(bridge.callsOf('get_service_status')).toHaveLength(1);
  });
});

describe('settings frame', () => {
  it('switches tabs without reloading and keeps the error line', async () => {
    const bridge = mount(answerRunningSystem(installFakeBridge()).fail('show_entry_window_cmd', 'window entry failed'));
    await settle();
    q('open-entry')!.click();
    await settle();
    expect(q('settings-error')?.textContent).toBe('window entry failed');
    const before = bridge.calls.length;
    q('settings-tab-im')!.click();
    await settle();
    expect(q('settings-tab-im')!.classList.contains('active')).toBe(true);
    expect(q('settings-im-tab')).not.toBeNull();
    expect(q('settings-engine-card')).toBeNull();
    expect(q('settings-error')?.textContent).toBe('window entry failed');
    expect(bridge.calls.slice(before).map((c) => c.name)).toEqual([]);
  });

  it('restarts, then reloads; a failed restart reloads nothing', async () => {
    const bridge = mount(answerRunningSystem(installFakeBridge()).answer('restart_services', null));
    await settle();
    q('restart-services')!.click();
    await settle();
    expect(bridge.callsOf('get_service_status')).toHaveLength(2);
    bridge.fail('restart_services', 'daemon health check timeout');
    q('restart-services')!.click();
    await settle();
    expect(bridge.callsOf('get_service_status')).toHaveLength(2);
    expect(q('settings-error')).toBeNull();
  });

  it('opens the portal from the brand and shows a failure in the error line', async () => {
    const bridge = mount(answerRunningSystem(installFakeBridge()).fail('open_external_url', 'start 失败: exit code: 1'));
    await settle();
    q('settings-brand')!.click();
    await settle();
    expect(bridge.callsOf('open_external_url')[0]?.args).toEqual({ url: 'https://portal.zavad.app/' });
    expect(q('settings-error')?.textContent).toBe('start 失败: exit code: 1');
  });

  it('says the edge models are ready only once a status reports them ready', async () => {
    const bridge = mount(answerRunningSystem(installFakeBridge()).fail('edge_models_status', 'daemon down'));
    await settle();
    q('settings-tab-mkflow')!.click();
    await settle();
    expect(q('edge-status')?.textContent).toContain('1.5B 文本：未下载（运行时 缺失）');
    expect(q('edge-ready')).toBeNull();
    bridge.answer('edge_models_status', { gguf_ready: true, gguf_runtime: true, vision_ready: true, vision_runtime: true, issues: [] });
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS);
    await settle();
    expect(q('edge-ready')?.textContent).toBe('模型与运行时均就绪');
  });
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import type { AgentSetupConfig, ServicesStatus } from '../shared/records';
import type { FakeBridge } from '../testing/fakeBridge';
import { installFakeBridge } from '../testing/fakeBridge';
import { advance, screenHostWithFakeTimers, settle } from '../testing/screenHost';
import { EntryScreen, startButtonState } from './EntryScreen';

const STORED: AgentSetupConfig = {
  setup_completed: true,
  agent_mode: 'dsh',
  llm_base_url: 'https://api.example.test/v1',
  llm_api_key: 'sk-secret-key',
  llm_model: 'deepseek-v4-flash',
  llm_vision: false,
  codex_bin: '',
  codex_model: '',
  codex_timeout_sec: 1800,
};

function status(healthy: boolean): ServicesStatus {
  return {
    tts_running: true,
    tts_healthy: true,
    daemon_running: healthy,
    daemon_healthy: healthy,
    cursor_relay_running: false,
    cursor_online: false,
    socket_running: healthy,
    socket_host: '127.0.0.1',
    socket_port: 18765,
    socket_token: 'tok',
    mcp_python: '/usr/bin/python3',
    config_path: '/home/u/.ruzo-vuzuz/config.json',
    searxng: null,
  };
}

let visibility: DocumentVisibilityState = 'visible';
function setVisibility(state: DocumentVisibilityState): void {
  visibility = state;
  document.dispatchEvent(new Event('visibilitychange'));
}

const host = screenHostWithFakeTimers();
beforeEach(() => {
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
});
const q = <T extends Element = HTMLElement>(id: string) => host.root.querySelector<T>(`[data-testid="${id}"]`);
const startButton = () => q<HTMLButtonElement>('entry-start')!;

function bridge(stored: AgentSetupConfig | null = STORED, healthy = true): FakeBridge {
  const b = installFakeBridge({ label: 'entry' })
    .answer('get_service_status', () => status(healthy))
    .answer('save_agent_setup_config', 'Codex 配置已保存；任务将使用 Codex 当前登录态并自动连接Zavad MCP')
    .answer('finish_setup', null);
  if (stored === null) b.fail('get_agent_setup_config', 'config unreadable');
  else b.answer('get_agent_setup_config', stored);
  return b;
}

async function mount(): Promise<void> {
  act(() => render(<EntryScreen />, host.root));
  await settle();
}

function type(id: string, text: string): void {
  act(() => {
    const input = q<HTMLInputElement>(id)!;
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function press(el: HTMLElement | null): Promise<void> {
  act(() => el!.click());
  await settle();
}

describe('startButtonState', () => {
  it.each([
    [false, false, true, '服务启动中…', false],
    [false, true, true, '服务启动中…', false],
    [false, false, false, '服务启动中…', false],
    [true, true, true, '正在启动Zavad…', false],
    [true, false, true, '开始使用', true],
    [true, false, false, '开始使用', false],
  ])('healthy %j, saving %j, record %j -> %j', (healthy, saving, loaded, label, enabled) => {
    expect(startButtonState(healthy, saving, loaded)).toEqual({ label, enabled });
  });
});

describe('EntryScreen start button', () => {
  it('stays "服务启动中…" and inert while the daemon is down, however often it is clicked', async () => {
    const b = bridge(STORED, false);
    await mount();
    for (let i = 0; i < 3; i++) await press(startButton());
    expect([startButton().textContent, startButton().disabled]).toEqual(['服务启动中…', true]);
    expect(b.callsOf('save_agent_setup_config')).toHaveLength(0);
  });

  it('turns to "开始使用" with the first poll that finds the daemon healthy', async () => {
    let healthy = false;
    const b = bridge().answer('get_service_status', () => status(healthy));
    await mount();
    expect(startButton().textContent).toBe('服务启动中…');
    healthy = true;
    await advance(3999);
    expect(startButton().textContent).toBe('服务启动中…');
    await advance(1);
    expect([startButton().textContent, startButton().disabled]).toEqual(['开始使用', false]);
    expect(b.callsOf('get_service_status')).toHaveLength(2);
  });

  it('reads "正在启动Zavad…" while the start runs and comes back afterwards', async () => {
    let finish: () => void = () => {};
    bridge().answer('finish_setup', () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    await mount();
    await press(startButton());
    expect([startButton().textContent, startButton().disabled]).toEqual(['正在启动Zavad…', true]);
    finish();
    await settle();
    expect([startButton().textContent, startButton().disabled]).toEqual(['开始使用', false]);
  });

  it('stays disabled without a record, and the cards change nothing', async () => {
    const b = bridge(null);
    await mount();
    await press(q('entry-card-codex'));
    await press(startButton());
    expect([startButton().textContent, startButton().disabled]).toEqual(['开始使用', true]);
    expect(q('entry-panel-dsh')).not.toBeNull();
    expect(b.callsOf('save_agent_setup_config')).toHaveLength(0);
  });
});

describe('EntryScreen polling', () => {
  it('keeps one chain of polls however often the page is hidden and shown, and never polls while hidden', async () => {
    const b = bridge();
    await mount();
    expect(b.callsOf('get_service_status')).toHaveLength(1);
    for (let i = 0; i < 10; i++) {
      setVisibility('hidden');
      await advance(500);
      setVisibility('visible');
      await settle();
    }
    // Each return to visible polls at once.
    expect(b.callsOf('get_service_status')).toHaveLength(11);
    setVisibility('hidden');
    await advance(40_000);
    expect(b.callsOf('get_service_status')).toHaveLength(11);
    setVisibility('visible');
    await settle();
    expect(b.callsOf('get_service_status')).toHaveLength(12);
    await advance(40_000);
    // One poll every 4000 ms: ten more in 40 s, not twenty.
    expect(b.callsOf('get_service_status')).toHaveLength(22);
  });

  it('counts a rejected poll as an unhealthy daemon and goes on polling', async () => {
    let down = false;
    const b = bridge().answer('get_service_status', () => {
      if (down) throw 'status unavailable';
      return status(true);
    });
    await mount();
    expect(startButton().textContent).toBe('开始使用');
    down = true;
    await advance(4000);
    expect(startButton().textContent).toBe('服务启动中…');
    await advance(8000);
    expect(b.callsOf('get_service_status')).toHaveLength(4);
  });

  it('stops polling when the screen goes away', async () => {
    const b = bridge();
    await mount();
    act(() => render(null, host.root));
    setVisibility('hidden');
    setVisibility('visible');
    await advance(20_000);
    expect(b.callsOf('get_service_status')).toHaveLength(1);
  });
});

describe('EntryScreen start', () => {
  it('saves the record with image input on and setup not completed, then finishes setup in its mode', async () => {
    const cases: { stored: Partial<AgentSetupConfig>; click?: string; mode: string }[] = [
      { stored: { agent_mode: '  codex ' }, mode: 'codex' },
      { stored: { agent_mode: '' }, mode: 'dsh' },
      { stored: { agent_mode: '   ' }, mode: 'dsh' },
      { stored: { agent_mode: 'mcp' }, mode: 'mcp' },
      { stored: { agent_mode: 'DSH' }, mode: 'DSH' },
      { stored: { agent_mode: 'mcp' }, click: 'entry-card-dsh', mode: 'dsh' },
      { stored: { agent_mode: 'dsh' }, click: 'entry-card-codex', mode: 'codex' },
    ];
    for (const c of cases) {
      act(() => render(null, host.root));
      const b = bridge({ ...STORED, ...c.stored });
      await mount();
      if (c.click) await press(q(c.click));
      await press(startButton());
      expect(b.callsOf('save_agent_setup_config').map((call) => call.args), JSON.stringify(c)).toEqual([
        {
          config: {
            setup_completed: false,
            agent_mode: c.mode,
            llm_base_url: STORED.llm_base_url,
            llm_api_key: STORED.llm_api_key,
            llm_model: STORED.llm_model,
            llm_vision: true,
            codex_bin: '',
            codex_model: '',
            codex_timeout_sec: 1800,
          },
        },
      ]);
      expect(b.callsOf('finish_setup').map((call) => call.args), JSON.stringify(c)).toEqual([{ agentMode: c.mode }]);
    }
  });

  it('shows the Codex card and panel for any mode but "dsh"', async () => {
    for (const mode of ['codex', 'mcp', 'DSH', ' cursor ']) {
      act(() => render(null, host.root));
      bridge({ ...STORED, agent_mode: mode });
      await mount();
      expect(q('entry-card-codex')!.classList.contains('active'), mode).toBe(true);
      expect(q('entry-card-dsh')!.classList.contains('active'), mode).toBe(false);
      expect(q('entry-panel-codex'), mode).not.toBeNull();
    }
  });

  it('sends the Codex fields as typed and keeps them across a switch of cards', async () => {
    const b = bridge();
    await mount();
    await press(q('entry-card-codex'));
    type('codex-bin', ' /opt/codex/bin/codex ');
    type('codex-model', ' gpt-5-codex');
    type('codex-timeout', '900');
    await press(q('entry-card-dsh'));
    expect(q('codex-bin')).toBeNull();
    await press(q('entry-card-codex'));
    expect(q<HTMLInputElement>('codex-bin')!.value).toBe(' /opt/codex/bin/codex ');
    await press(startButton());
    const sent = b.callsOf('save_agent_setup_config')[0]!.args.config as AgentSetupConfig;
    expect([sent.codex_bin, sent.codex_model, sent.codex_timeout_sec]).toEqual([' /opt/codex/bin/codex ', ' gpt-5-codex', 900]);
  });

  it('stores 1800 for an emptied or zero timeout; a refused negative one shows the refusal and does not finish setup', async () => {
    const refusal = 'invalid args `config` for command `save_agent_setup_config`: invalid value: integer `-5`, expected u64';
    const cases = [
      { typed: '', sent: 1800, error: null },
      { typed: '0', sent: 1800, error: null },
      { typed: '-5', sent: -5, error: refusal },
    ];
    for (const c of cases) {
      act(() => render(null, host.root));
      const b = bridge({ ...STORED, agent_mode: 'codex', codex_timeout_sec: 600 }).answer('save_agent_setup_config', (args) => {
        if (args.config.codex_timeout_sec < 0) throw refusal;
        return 'ok';
      });
      await mount();
      type('codex-timeout', c.typed);
      expect(q<HTMLInputElement>('codex-timeout')!.value, c.typed).toBe(String(c.sent));
      await press(startButton());
      expect((b.callsOf('save_agent_setup_config')[0]!.args.config as AgentSetupConfig).codex_timeout_sec).toBe(c.sent);
      expect(q('entry-error')?.textContent ?? null, c.typed).toBe(c.error);
      expect(b.callsOf('finish_setup'), c.typed).toHaveLength(c.error === null ? 1 : 0);
      expect(startButton().disabled).toBe(false);
    }
  });

  it('shows a rejected finish_setup in the error line and clears it at the next start', async () => {
    let failing = true;
    bridge().answer('finish_setup', () => {
      if (failing) throw 'daemon health check timeout';
      return null;
    });
    await mount();
    await press(startButton());
    expect(q('entry-error')!.textContent).toBe('daemon health check timeout');
    failing = false;
    await press(startButton());
    expect(q('entry-error')).toBeNull();
  });

  it('never shows the stored API key', async () => {
    bridge({ ...STORED, agent_mode: 'codex' });
    await mount();
    expect(host.root.innerHTML).not.toContain(STORED.llm_api_key);
    const values = [...host.root.querySelectorAll('input')].map((i) => i.value);
    expect(values).not.toContain(STORED.llm_api_key);
  });
});

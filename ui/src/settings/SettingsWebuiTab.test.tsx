import { render } from 'preact';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import { screenHostWithFakeTimers } from '../testing/screenHost';
import { createSettingsModels, SettingsScreen } from './SettingsWindow';
import { PANEL_RETRY_MS } from './SettingsWebuiTab';
import type { SettingsModels } from './SettingsWindow';
import { answerRunningSystem, settle } from '../testing/settingsTestSupport';

const host = screenHostWithFakeTimers();

let models: SettingsModels;

const q = <T extends Element = HTMLElement>(id: string) => host.root.querySelector<T>(`[data-testid="${id}"]`);

async function mountOnWebuiTab(bridge: FakeBridge): Promise<FakeBridge> {
  models = createSettingsModels();
  render(<SettingsScreen models={models} />, host.root);
  await settle();
  q('settings-tab-webui')!.click();
  await settle();
  return bridge;
}

describe('WebUI plug-ins tab', () => {
  it('scans the repository the first time the recommend card shows, and only then', async () => {
    const bridge = await mountOnWebuiTab(
      answerRunningSystem(installFakeBridge()).answer('list_webui_plugins_from_repo', {
        plugins: [{ name: 'board', display_name: '<b>看板</b>', description: '任务协作', has_server: true }],
      }),
    );
    expect(q('webui-status')!.textContent).toBe('扫描到 1 个可用插件');
    // Remote names are text: the markup shows as typed, no element is made of it.
    expect(q('webui-card-board')!.textContent).toContain('<b>看板</b>');
    expect(q('webui-card-board')!.querySelector('b')).toBeNull();
    expect(q('webui-group-work')).not.toBeNull();
    q('settings-tab-api')!.click();
    await settle();
    q('settings-tab-webui')!.click();
    await settle();
    expect(bridge.callsOf('list_webui_plugins_from_repo')).toHaveLength(1);
  });

  it.each([
    ['', '暂未扫描到可用插件，请检查网络后重试'],
    ['   ', '未找到匹配的插件'],
  ])('an empty list with the search text %j reads %s', async (search, text) => {
    await mountOnWebuiTab(answerRunningSystem(installFakeBridge()).answer('list_webui_plugins_from_repo', { plugins: [] }));
    models.webui.setSearch(search);
    await settle();
    expect(q('webui-recommend')!.textContent).toContain(text);
    expect(q('webui-rescan')).not.toBeNull();
  });

  const mountWithTheDaemonOn19001 = () =>
    mountOnWebuiTab(
      answerRunningSystem(installFakeBridge({ services: { daemon: 19001, tts: 9001 } })).answer(
        'list_webui_plugins_from_repo',
        { plugins: [] },
      ),
    );

  it('embeds the pairing panel from the daemon the shell names, unable to navigate the window', async () => {
    FakeBridge.uninstall();
    const fetchMock = vi.fn((_url: string) => Promise.resolve(new Response('')));
    vi.stubGlobal('fetch', fetchMock);
    try {
      await mountWithTheDaemonOn19001();
      expect(q('webui-remote-frame')).toBeNull();
      q('webui-subtab-remote')!.click();
      await settle();
      const frame = q<HTMLIFrameElement>('webui-remote-frame')!;
      expect(frame.getAttribute('src')).toBe('http://127.0.0.1:19001/remote/panel');
      expect(frame.getAttribute('title')).toBe('手机连接Zavad');
      expect(frame.getAttribute('sandbox')?.split(' ')).not.toContain('allow-top-navigation');
      expect(q('webui-remote-waiting')).toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('loads the pairing panel only once the daemon answers, asking again until it does', async () => {
    FakeBridge.uninstall();
    let refusals = 2;
    const fetchMock = vi.fn((_url: string) =>
      refusals-- > 0 ? Promise.reject(new TypeError('Load failed')) : Promise.resolve(new Response('')),
    );
    vi.stubGlobal('fetch', fetchMock);
    try {
      await mountWithTheDaemonOn19001();
      q('webui-subtab-remote')!.click();
      await settle();
      for (let attempt = 1; attempt <= 2; attempt += 1) {
        // A frame made now would stay blank: the daemon does not listen yet.
        expect(q('webui-remote-frame')).toBeNull();
        expect(q('webui-remote-waiting')!.textContent).toBe('正在连接Zavad服务，连接后显示配对二维码…');
        expect(fetchMock).toHaveBeenCalledTimes(attempt);
        vi.advanceTimersByTime(PANEL_RETRY_MS);
        await settle();
      }
      expect(fetchMock).toHaveBeenCalledTimes(3);
      expect(fetchMock.mock.calls.every(([url]) => url === 'http://127.0.0.1:19001/remote/panel')).toBe(true);
      expect(q<HTMLIFrameElement>('webui-remote-frame')!.getAttribute('src')).toBe(
        'http://127.0.0.1:19001/remote/panel',
      );
      expect(q('webui-remote-waiting')).toBeNull();
      // Once it answered, nothing more is asked.
      vi.advanceTimersByTime(PANEL_RETRY_MS * 3);
      await settle();
      expect(fetchMock).toHaveBeenCalledTimes(3);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('names the engine of the loaded setup record', async () => {
    await mountOnWebuiTab(answerRunningSystem(installFakeBridge()).answer('list_webui_plugins_from_repo', { plugins: [] }));
    q('webui-subtab-generate')!.click();
    await settle();
    expect(q('webui-engine')!.textContent).toBe('Codex');
    expect(q<HTMLButtonElement>('webui-generate-start')!.disabled).toBe(true);
  });

  it('names the stored engine, not an unsaved card click on the engine tab', async () => {
    const fetchMock = vi.fn(() => new Promise<Response>(() => undefined));
    vi.stubGlobal('fetch', fetchMock);
    try {
      await mountOnWebuiTab(answerRunningSystem(installFakeBridge()).answer('list_webui_plugins_from_repo', { plugins: [] }));
      q('settings-tab-api')!.click();
      await settle();
      q('engine-card-dsh')!.click();
      await settle();
      expect(models.engine.form.dirty).toBe(true);
      q('settings-tab-webui')!.click();
      await settle();
      q('webui-subtab-generate')!.click();
      await settle();
      expect(q('webui-engine')!.textContent).toBe('Codex');
      models.webui.setRequirements('看板');
      void models.webui.generatePlugin();
      await settle();
      expect(q('webui-generation-line')!.textContent).toBe('⏳ Codex 正在创建插件文件并检查启动入口…');
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

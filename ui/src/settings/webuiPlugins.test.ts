import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InstalledPlugin, RepoPlugin } from '../shared/records';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import { ErrorLine } from './errorLine';
import { CANCEL_TEXT, OK_TEXT } from '../shared/pageDialog';
import { answerBox } from '../testing/pageDialogs';
import { settle } from '../testing/settingsTestSupport';
import { GENERATION_TIMEOUT_MS, WebuiTabModel } from './webuiTabModel';
import { classifyPluginCategory, groupRepoPlugins, pluginState, repoCardState } from './webuiPlugins';
import type { PluginAction, PluginState } from './webuiPlugins';

const entry = (fields: Partial<RepoPlugin> & { name: string }): RepoPlugin => fields;

describe('classifyPluginCategory', () => {
  it.each<[string, RepoPlugin, string]>([
    ['a table category is taken as it is', entry({ name: 'x', category: 'music', display_name: '视频剪辑' }), 'music'],
    ['"more" is classified by keywords', entry({ name: 'x', category: 'more', display_name: '围棋' }), 'boardgame'],
    ['an unknown id is classified by keywords', entry({ name: 'x', category: 'games', description: '高考题库' }), 'exam'],
    ['display name beats an earlier description', entry({ name: 'x', display_name: 'AI 写歌', description: '剪辑' }), 'music'],
    ['table order decides within a step', entry({ name: 'x', display_name: '视频剪辑' }), 'editing'],
    ['"mov" inside a longer word', entry({ name: 'bg-tool', description: 'Remove backgrounds' }), 'editing'],
    ['name is lower-cased', entry({ name: 'Daily-WORK-board' }), 'work'],
    ['nothing matches', entry({ name: 'clock', description: '时钟' }), 'more'],
    ['absent texts count as empty', entry({ name: 'zz' }), 'more'],
  ])('%s', (_case, plugin, id) => {
    expect(classifyPluginCategory(plugin)).toBe(id);
  });
});

describe('groupRepoPlugins', () => {
  const list = [
    entry({ name: 'clock' }),
    entry({ name: 'song', display_name: '写歌助手' }),
    entry({ name: 'chess', display_name: '象棋' }),
    entry({ name: 'lyrics', display_name: '歌词', featured: true }),
    entry({ name: 'beat', description: 'music beats' }),
  ];
  const shape = (search: string) =>
    groupRepoPlugins(list, search).map((g) => [g.category.id, g.entries.map((e) => e.name)]);

  it.each<[string, string, [string, string[]][]]>([
    ['no search: table order, then more, featured first', '', [
      ['boardgame', ['chess']],
      ['music', ['lyrics', 'song', 'beat']],
      ['more', ['clock']],
    ]],
    ['blank search lists everything', '   ', [
      ['boardgame', ['chess']],
      ['music', ['lyrics', 'song', 'beat']],
      ['more', ['clock']],
    ]],
    ['search over display name, name and description, any case', ' MUSIC ', [['music', ['beat']]]],
    ['search matching nothing', 'piano', []],
  ])('%s', (_case, search, groups) => {
    expect(shape(search)).toEqual(groups);
  });
});

describe('recommend card state', () => {
  const installed = (fields: Partial<InstalledPlugin>): InstalledPlugin => ({
    name: 'p', display_name: '', description: '', running: false, port: 0, has_server: true, installed_at: '', ...fields,
  });
  it.each<[string, RepoPlugin, InstalledPlugin | undefined, string]>([
    ['running', entry({ name: 'p' }), installed({ running: true, port: 8091 }), '● 运行中 · 点击打开'],
    ['installed', entry({ name: 'p', bundled: true }), installed({}), '已安装 · 点击启动'],
    ['bundled', entry({ name: 'p', bundled: true, has_server: true }), undefined, '内置 · 点击启动'],
    ['has server', entry({ name: 'p', has_server: true }), undefined, '点击安装并启动'],
    ['plain', entry({ name: 'p' }), undefined, '点击安装'],
  ])('%s', (_case, repo, inst, text) => {
    expect(repoCardState(repo, inst).text).toBe(text);
  });
});

describe('pluginState', () => {
  const up = { name: 'board', running: true };
  const down = { name: 'board', running: false };
  it.each<[string, { name: string; running: boolean }, PluginAction | null, PluginState]>([
    ['running, nothing in flight', up, null, 'running'],
    ['stopped, nothing in flight', down, null, 'stopped'],
    ['its start in flight', down, { name: 'board', state: 'starting' }, 'starting'],
    ['its stop in flight', up, { name: 'board', state: 'stopping' }, 'stopping'],
    ["another plug-in's stop in flight", up, { name: 'other', state: 'stopping' }, 'running'],
  ])('%s', (_case, plugin, action, state) => {
    expect(pluginState(plugin, action)).toBe(state);
  });
});

describe('WebUI tab actions', () => {
  let bridge: FakeBridge;
  let model: WebuiTabModel;
  const fetchMock = vi.fn();
  let installedList: InstalledPlugin[];

  beforeEach(() => {
    installedList = [];
    bridge = installFakeBridge().answer('list_installed_webui_plugins', () => ({ plugins: installedList }));
    model = new WebuiTabModel(new ErrorLine());
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockReset();
  });

  afterEach(() => {
    FakeBridge.uninstall();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const running: InstalledPlugin = {
    name: 'board', display_name: '看板', description: '', running: true, port: 8091, has_server: true, installed_at: '',
  };

  it('opens a running plug-in without a status text', async () => {
    installedList = [running];
    await model.refreshInstalledPlugins();
    model.state.set({ status: 'earlier' });
    bridge.answer('open_webui_plugin_window', null);
    await model.openRepoPlugin(entry({ name: 'board', has_server: true }));
    await settle();
    expect(bridge.callsOf('open_webui_plugin_window')[0]!.args).toEqual({ name: 'board', port: 8091 });
    expect(bridge.callsOf('start_webui_plugin')).toHaveLength(0);
    expect(model.state.get().status).toBe('earlier');
  });

  it('starts a running entry whose port is 0 again', async () => {
    installedList = [{ ...running, port: 0 }];
    await model.refreshInstalledPlugins();
    bridge.answer('start_webui_plugin', { ok: true, message: '插件「board」已启动并打开桌面窗口，端口 8091', port: 8091, url: '' });
    await model.openRepoPlugin(entry({ name: 'board', has_server: true }));
    expect(bridge.callsOf('start_webui_plugin')).toHaveLength(1);
    expect(model.state.get().status).toBe('✅ 插件「board」已启动并打开桌面窗口，端口 8091');
  });

  it('installs then starts a plug-in with a server; the status is empty while it starts', async () => {
    let statusDuringStart = 'unset';
    bridge
      .answer('install_webui_plugin', () => {
        installedList = [{ ...running, running: false }];
        return { ok: true, name: 'board', path: '/p/board' };
      })
      .answer('start_webui_plugin', () => {
        statusDuringStart = model.state.get().status;
        installedList = [running];
        return { ok: true, message: '插件「看板」已启动并打开桌面窗口，端口 8091', port: 8091, url: '', workspace: '/p/board' };
      });
    model.errorLine.set('old error');
    await model.openRepoPlugin(entry({ name: 'board', display_name: '看板', has_server: true }));
    expect(statusDuringStart).toBe('');
    expect(model.state.get().status).toBe('✅ 插件「看板」已启动并打开桌面窗口，端口 8091，工作区已切换至插件目录');
    expect(model.errorLine.text).toBe('');
    expect(model.state.get().installingName).toBeNull();
    expect(model.state.get().pluginAction).toBeNull();
  });

  it('marks the plug-in starting, then stopping, only while the shell has not answered', async () => {
    installedList = [{ ...running, running: false }];
    const seen: (PluginAction | null)[] = [];
    bridge
      .answer('start_webui_plugin', () => {
        seen.push(model.state.get().pluginAction);
        installedList = [running];
        return { ok: true, message: '插件「board」已启动并打开桌面窗口，端口 8091', port: 8091, url: '' };
      })
      .answer('stop_webui_plugin', () => {
        seen.push(model.state.get().pluginAction);
        throw '插件目录不可写';
      });
    await model.startPlugin('board');
    expect(model.state.get().pluginAction).toBeNull();
    await model.stopPlugin('board');
    expect(seen).toEqual([
      { name: 'board', state: 'starting' },
      { name: 'board', state: 'stopping' },
    ]);
    expect(model.state.get().pluginAction).toBeNull();
    expect(model.state.get().status).toBe('❌ 停止失败：插件目录不可写');
  });

  /** An answer the test gives when it chooses. */
  function held<T>(): { answer: () => Promise<T>; give: (value: T) => void } {
    let give: (value: T) => void = () => undefined;
    const promise = new Promise<T>((resolve) => (give = resolve));
    return { answer: () => promise, give };
  }

  it("leaves another plug-in's busy marker when an action ends", async () => {
    const a: InstalledPlugin = { ...running, name: 'a', running: false };
    const b: InstalledPlugin = { ...running, name: 'b' };
    installedList = [a, b];
    await model.refreshInstalledPlugins();
    const startA = held<{ ok: boolean; message: string; port: number; url: string }>();
    const stopB = held<{ ok: boolean; message: string }>();
    bridge.answer('start_webui_plugin', startA.answer).answer('stop_webui_plugin', stopB.answer);
    const starting = model.startPlugin('a');
    await settle();
    const stopping = model.stopPlugin('b');
    await settle();
    startA.give({ ok: true, message: '插件「a」已启动', port: 8092, url: '' });
    await starting;
    expect(pluginState(b, model.state.get().pluginAction)).toBe('stopping');
    stopB.give({ ok: true, message: '插件「b」已停止' });
    await stopping;
    expect(model.state.get().pluginAction).toBeNull();
    expect(bridge.callsOf('stop_webui_plugin')).toHaveLength(1);
  });

  it("leaves another plug-in's installing marker when an installation ends", async () => {
    const first = held<{ ok: boolean; name: string; path: string }>();
    const second = held<{ ok: boolean; name: string; path: string }>();
    const installs = [first, second];
    bridge.answer('install_webui_plugin', () => installs.shift()!.answer());
    const one = model.openRepoPlugin(entry({ name: 'one' }));
    await settle();
    const two = model.openRepoPlugin(entry({ name: 'two' }));
    await settle();
    first.give({ ok: true, name: 'one', path: '/p/one' });
    await one;
    expect(model.state.get().installingName).toBe('two');
    second.give({ ok: true, name: 'two', path: '/p/two' });
    await two;
    expect(model.state.get().installingName).toBeNull();
  });

  it('clears a start or stop line that a later listing contradicts, and only that', async () => {
    installedList = [{ ...running, running: false }];
    bridge
      .answer('start_webui_plugin', () => {
        installedList = [running];
        return { ok: true, message: '插件「看板」已启动并打开桌面窗口，端口 8091', port: 8091, url: '' };
      })
      .answer('stop_webui_plugin', () => {
        installedList = [{ ...running, running: false }];
        return { ok: true, message: '插件「看板」已停止' };
      });
    await model.startPlugin('board');
    await model.refreshInstalledPlugins();
    expect(model.state.get().status).toBe('✅ 插件「看板」已启动并打开桌面窗口，端口 8091');
    // Killed outside the program: the next listing says stopped.
    installedList = [{ ...running, running: false }];
    await model.refreshInstalledPlugins();
    expect(model.state.get().status).toBe('');

    await model.stopPlugin('board');
    expect(model.state.get().status).toBe('✅ 插件「看板」已停止');
    installedList = [running];
    await model.refreshInstalledPlugins();
    expect(model.state.get().status).toBe('');

    // A line about something else stays whatever the listing says.
    model.state.set({ status: '扫描到 3 个可用插件' });
    installedList = [{ ...running, running: false }];
    await model.refreshInstalledPlugins();
    expect(model.state.get().status).toBe('扫描到 3 个可用插件');
  });

  it('keeps a start line against a listing asked for before the start answered', async () => {
    installedList = [{ ...running, running: false }];
    const listing = held<{ plugins: InstalledPlugin[] }>();
    bridge.answer('list_installed_webui_plugins', () => (installedList.length === 0 ? listing.answer() : { plugins: installedList }));
    bridge.answer('start_webui_plugin', () => {
      installedList = [running];
      return { ok: true, message: '插件「看板」已启动', port: 8091, url: '' };
    });
    const stale = installedList;
    installedList = [];
    const early = model.refreshInstalledPlugins();
    await settle();
    installedList = stale;
    await model.startPlugin('board');
    listing.give({ plugins: [{ ...running, running: false }] });
    await early;
    expect(model.state.get().status).toBe('✅ 插件「看板」已启动');
  });

  it('says so when the installed plug-in has no entry to start, also when installed before', async () => {
    installedList = [{ ...running, running: false, has_server: false }];
    await model.refreshInstalledPlugins();
    await model.openRepoPlugin(entry({ name: 'board', display_name: '看板' }));
    expect(bridge.callsOf('install_webui_plugin')).toHaveLength(0);
    expect(model.state.get().status).toBe('✅ 插件「看板」安装成功（该插件无可启动入口）');
  });

  it('reports a failed installation and starts nothing', async () => {
    bridge.fail('install_webui_plugin', '仓库中未找到插件「ghost」');
    await model.openRepoPlugin(entry({ name: 'ghost', has_server: true }));
    expect(model.state.get().status).toBe('❌ 安装失败：仓库中未找到插件「ghost」');
    expect(bridge.callsOf('start_webui_plugin')).toHaveLength(0);
    expect(model.state.get().installingName).toBeNull();
  });

  it('starts "rirur" from the application without installing it', async () => {
    let statusDuringStart = '';
    bridge.answer('start_webui_plugin', () => {
      statusDuringStart = model.state.get().status;
      throw '未找到应用内嵌的Rirur插件';
    });
    await model.openRepoPlugin(entry({ name: 'rirur', display_name: 'Rirur' }));
    expect(bridge.callsOf('install_webui_plugin')).toHaveLength(0);
    expect(statusDuringStart).toBe('⏳ 正在从应用内嵌启动「Rirur」…');
    expect(model.state.get().status).toBe('❌ 启动失败：未找到应用内嵌的Rirur插件');
  });

  it("asks before uninstalling in the page's own box and does nothing when cancelled", async () => {
    let uninstalling = model.uninstallPlugin('board');
    const asked = await answerBox(CANCEL_TEXT);
    await uninstalling;
    expect(asked).toMatchObject({ kind: 'confirm', text: '确定卸载插件「board」？此操作将删除插件文件，不可恢复。' });
    expect(bridge.callsOf('uninstall_webui_plugin')).toHaveLength(0);
    bridge.answer('uninstall_webui_plugin', { ok: true, message: '插件「board」已卸载' });
    uninstalling = model.uninstallPlugin('board');
    await answerBox(OK_TEXT);
    await uninstalling;
    expect(bridge.callsOf('uninstall_webui_plugin')[0]!.args).toEqual({ name: 'board' });
    expect(model.state.get().status).toBe('✅ 插件「board」已卸载');
  });

  it('imports nothing when the folder dialog is cancelled', async () => {
    bridge.answerBuiltin('dialog:open', null);
    model.state.set({ status: 'old' });
    await model.importPluginDirectory();
    expect(bridge.callsOf('install_webui_plugin_from_directory')).toHaveLength(0);
    expect(model.state.get()).toMatchObject({ status: '', importing: false });
    bridge.answerBuiltin('dialog:open', '/home/u/my-plugin');
    bridge.answer('install_webui_plugin_from_directory', { ok: true, name: 'my-plugin', path: '/x' });
    await model.importPluginDirectory();
    expect(model.state.get().status).toBe('✅ 插件「my-plugin」已从本地目录导入');
  });

  const generate = async (answer: Response | Error) => {
    if (answer instanceof Error) fetchMock.mockRejectedValueOnce(answer);
    else fetchMock.mockResolvedValueOnce(answer);
    model.setRequirements('  做一个看板  ');
    await model.generatePlugin();
    return model.state.get().generationLine;
  };
  const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

  it.each<[string, () => Response | Error, string]>([
    ['success', () => json({ ok: true, name: 'board', display_name: '看板' }), '✅ 「看板」已生成并加入已安装插件'],
    ['success without display name', () => json({ ok: true, name: 'board' }), '✅ 「board」已生成并加入已安装插件'],
    ['the daemon says why', () => json({ ok: false, error: 'codex 未登录' }), '❌ codex 未登录'],
    ['status 500 without error', () => json({ ok: false }, 500), '❌ 生成服务返回 500'],
    ['status 500 with ok true', () => json({ ok: true, error: '' }, 500), '❌ 生成服务返回 500'],
    ['not JSON', () => new Response('<html>', { status: 502 }), '❌ SyntaxError'],
    ['network failure', () => new TypeError('Load failed'), '❌ TypeError: Load failed'],
  ])('generation: %s', async (_case, answer, line) => {
    expect((await generate(answer())).startsWith(line)).toBe(true);
    expect(model.state.get().generating).toBe(false);
  });

  it('sends the trimmed requirements and empties them only after a success', async () => {
    await generate(json({ ok: false, error: 'busy' }));
    expect(JSON.parse(fetchMock.mock.calls[0]![1].body)).toEqual({ requirements: '做一个看板' });
    expect(fetchMock.mock.calls[0]![0]).toBe('http://127.0.0.1:18766/webui-plugin/generate');
    expect(model.state.get().requirements).toBe('  做一个看板  ');
    await generate(json({ ok: true, name: 'b' }));
    expect(model.state.get().requirements).toBe('');
  });

  it('names the engine and ends a generation still running after 30 minutes with the timeout text', async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) =>
          init.signal!.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError'))),
        ),
    );
    model.setRequirements('x');
    const done = model.generatePlugin();
    expect(model.state.get().generationLine).toBe('⏳ DeepSeek Harness 正在创建插件文件并检查启动入口…');
    await vi.advanceTimersByTimeAsync(GENERATION_TIMEOUT_MS - 1);
    expect(model.state.get().generating).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(model.state.get().generationLine).toBe('❌ 生成超时，请检查推理引擎状态后重试');
  });

  it('accepts 12000 characters in full and no more', () => {
    model.setRequirements('字'.repeat(12001));
    expect(model.state.get().requirements).toHaveLength(12000);
  });
});

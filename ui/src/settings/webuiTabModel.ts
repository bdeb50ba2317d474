// What the WebUI plug-ins tab does: the repository scan, installation and
// start from the recommend card, the installed plug-ins' start, stop, open
// and uninstall, the import of a local folder, the generation of a new
// plug-in by the reasoning engine and the sub-tab choice.

import { isHarnessMode } from '../shared/agentMode';
import { errorText, invoke, openDialog } from '../shared/bridge/client';
import { abortAfter, daemonUrl, postJson } from '../shared/localServices';
import { askConfirm } from '../shared/pageDialog';
import type { InstalledPlugin, RepoPlugin } from '../shared/records';
import { Store, type ReadableStore } from '../shared/store';
import type { ErrorLine } from './errorLine';
import type { TabModel } from './tabModel';
import { BUILTIN_PLUGIN, generationFailureText, pluginLabel } from './webuiPlugins';
import type { PluginAction } from './webuiPlugins';

export const WEBUI_SUB_TABS = ['recommend', 'generate', 'installed', 'remote'] as const;
export type WebuiSubTab = (typeof WEBUI_SUB_TABS)[number];

export const GENERATION_TIMEOUT_MS = 1_800_000;
export const REQUIREMENTS_MAX = 12000;
export const GENERATION_TIMEOUT_TEXT = '生成超时，请检查推理引擎状态后重试';

export interface WebuiTabState {
  subTab: WebuiSubTab;
  installedPlugins: InstalledPlugin[];
  repoPlugins: RepoPlugin[];
  scanning: boolean;
  autoScanDone: boolean;
  search: string;
  /** One line shared by the recommend and installed cards. */
  status: string;
  importing: boolean;
  installingName: string | null;
  /** The start or stop in flight, at most one at a time. */
  pluginAction: PluginAction | null;
  requirements: string;
  generating: boolean;
  generationLine: string;
}

export function initialWebuiTabState(): WebuiTabState {
  return {
    subTab: 'recommend',
    installedPlugins: [],
    repoPlugins: [],
    scanning: false,
    autoScanDone: false,
    search: '',
    status: '',
    importing: false,
    installingName: null,
    pluginAction: null,
    requirements: '',
    generating: false,
    generationLine: '',
  };
}

/** What the tab reads of the engine tab: the engine its stored record names (none before it is loaded), and when that changes. */
export interface EngineChoice {
  agentMode(): string | undefined;
  readonly changes: ReadableStore<object>;
}

const NO_ENGINE_CHOICE: EngineChoice = { agentMode: () => undefined, changes: new Store({}) };

interface GenerateAnswer {
  ok?: unknown;
  error?: unknown;
  name?: unknown;
  display_name?: unknown;
}

/** A status line that says a plug-in started or stopped, and the listings it has been told against. */
interface StatusAboutPlugin {
  text: string;
  name: string;
  running: boolean;
  /** Listings asked for up to the moment the line was written; only later ones can contradict it. */
  listingsBefore: number;
}

export class WebuiTabModel implements TabModel {
  readonly state = new Store<WebuiTabState>(initialWebuiTabState());
  private listingsAsked = 0;
  private statusAbout: StatusAboutPlugin | null = null;

  constructor(
    readonly errorLine: ErrorLine,
    readonly engine: EngineChoice = NO_ENGINE_CHOICE,
  ) {}

  /** Loaded at mount: the installed plug-ins. */
  reload(): Promise<void> {
    return this.refreshInstalledPlugins();
  }

  /** The engine that generates plug-ins, after the stored setup record (not loaded yet: DeepSeek Harness). */
  engineName(): string {
    return isHarnessMode(this.engine.agentMode() ?? 'dsh') ? 'DeepSeek Harness' : 'Codex';
  }

  selectSubTab(subTab: WebuiSubTab): void {
    this.state.set({ subTab });
    this.shown();
  }

  /** Called whenever the tab or a sub-tab appears: the first view of the recommend card scans the repository once. */
  shown(): void {
    const current = this.state.get();
    if (current.autoScanDone || current.subTab !== 'recommend') return;
    this.state.set({ autoScanDone: true });
    if (current.repoPlugins.length === 0) void this.scanPluginRepo();
  }

  setSearch(search: string): void {
    this.state.set({ search });
  }

  setRequirements(text: string): void {
    this.state.set({ requirements: text.slice(0, REQUIREMENTS_MAX) });
  }

  async scanPluginRepo(): Promise<void> {
    this.state.set({ scanning: true, status: '' });
    try {
      const answer = await invoke('list_webui_plugins_from_repo');
      const plugins = Array.isArray(answer?.plugins) ? answer.plugins : [];
      this.state.set({ repoPlugins: plugins, status: `扫描到 ${plugins.length} 个可用插件` });
    } catch (reason) {
      this.state.set({ status: `扫描失败：${errorText(reason)}` });
    } finally {
      this.state.set({ scanning: false });
    }
  }

  /** Replaces the installed plug-in list; a failure leaves it as it is and shows nothing. */
  async refreshInstalledPlugins(): Promise<void> {
    this.listingsAsked += 1;
    const listing = this.listingsAsked;
    try {
      const answer = await invoke('list_installed_webui_plugins');
      const plugins = Array.isArray(answer?.plugins) ? answer.plugins : [];
      this.state.set({ installedPlugins: plugins });
      this.dropContradictedStatus(plugins, listing);
    } catch {
      // The list on screen stays as it was.
    }
  }

  /** Writes a status line that says the plug-in now runs or is stopped. */
  private setStatusAbout(name: string, running: boolean, text: string): void {
    this.state.set({ status: text });
    this.statusAbout = { text, name, running, listingsBefore: this.listingsAsked };
  }

  /**
   * A plug-in that ended outside the program (killed, crashed) is listed as
   * stopped while the line still says it started: a listing asked for after
   * the line was written, showing that plug-in in the other state, clears it.
   */
  private dropContradictedStatus(plugins: readonly InstalledPlugin[], listing: number): void {
    const about = this.statusAbout;
    if (about === null || listing <= about.listingsBefore) return;
    if (this.state.get().status !== about.text) {
      this.statusAbout = null;
      return;
    }
    const running = plugins.some((plugin) => plugin.name === about.name && plugin.running);
    if (running !== about.running) {
      this.statusAbout = null;
      this.state.set({ status: '' });
    }
  }

  /** A click on a card of the recommend card. */
  async openRepoPlugin(entry: RepoPlugin): Promise<void> {
    const name = entry.name;
    const label = pluginLabel(entry);
    const installed = this.state.get().installedPlugins.find((plugin) => plugin.name === name);
    if (installed !== undefined && installed.running && installed.port !== 0) {
      this.openPluginWindow(name, installed.port);
      return;
    }
    if (installed === undefined && name !== BUILTIN_PLUGIN) {
      this.state.set({ installingName: name, status: `⏳ 正在安装「${label}」…` });
      this.errorLine.clear();
      try {
        await invoke('install_webui_plugin', { name });
        await this.refreshInstalledPlugins();
      } catch (reason) {
        this.state.set({ status: `❌ 安装失败：${errorText(reason)}` });
        this.endInstalling(name);
        return;
      }
      this.endInstalling(name);
    }
    if (entry.has_server !== true && name !== BUILTIN_PLUGIN) {
      this.state.set({ status: `✅ 插件「${label}」安装成功（该插件无可启动入口）` });
      return;
    }
    if (name === BUILTIN_PLUGIN && installed === undefined) {
      this.state.set({ status: `⏳ 正在从应用内嵌启动「${label}」…` });
      await this.startPlugin(name, { keepStatus: true });
      return;
    }
    await this.startPlugin(name);
  }

  async startPlugin(name: string, options: { keepStatus?: boolean } = {}): Promise<void> {
    const pluginAction: PluginAction = { name, state: 'starting' };
    this.state.set(options.keepStatus === true ? { pluginAction } : { pluginAction, status: '' });
    this.errorLine.clear();
    try {
      const answer = await invoke('start_webui_plugin', { name });
      const workspace = typeof answer?.workspace === 'string' && answer.workspace !== '';
      this.setStatusAbout(name, true, `✅ ${answer?.message ?? ''}${workspace ? '，工作区已切换至插件目录' : ''}`);
      await this.refreshInstalledPlugins();
    } catch (reason) {
      this.state.set({ status: `❌ 启动失败：${errorText(reason)}` });
    } finally {
      this.endPluginAction(pluginAction);
    }
  }

  async stopPlugin(name: string): Promise<void> {
    const pluginAction: PluginAction = { name, state: 'stopping' };
    this.state.set({ pluginAction, status: '' });
    this.errorLine.clear();
    try {
      const answer = await invoke('stop_webui_plugin', { name });
      this.setStatusAbout(name, false, `✅ ${answer?.message ?? ''}`);
      await this.refreshInstalledPlugins();
    } catch (reason) {
      this.state.set({ status: `❌ 停止失败：${errorText(reason)}` });
    } finally {
      this.endPluginAction(pluginAction);
    }
  }

  /**
   * An action that ends takes its busy marker away only while the marker is
   * still its own: a later action on another plug-in has put up its own,
   * which stays until that action ends.
   */
  private endPluginAction(action: PluginAction): void {
    if (this.state.get().pluginAction === action) this.state.set({ pluginAction: null });
  }

  private endInstalling(name: string): void {
    if (this.state.get().installingName === name) this.state.set({ installingName: null });
  }

  async uninstallPlugin(name: string): Promise<void> {
    if (!(await askConfirm(`确定卸载插件「${name}」？此操作将删除插件文件，不可恢复。`, { destructive: true }))) return;
    this.state.set({ status: '' });
    this.errorLine.clear();
    try {
      const answer = await invoke('uninstall_webui_plugin', { name });
      this.state.set({ status: `✅ ${answer?.message ?? ''}` });
      await this.refreshInstalledPlugins();
    } catch (reason) {
      this.state.set({ status: `❌ 卸载失败：${errorText(reason)}` });
    }
  }

  /** Opens a running plug-in's window; whatever the shell answers is not reported. */
  openPluginWindow(name: string, port: number): void {
    invoke('open_webui_plugin_window', { name, port }).catch(() => undefined);
  }

  async importPluginDirectory(): Promise<void> {
    this.state.set({ importing: true, status: '' });
    this.errorLine.clear();
    try {
      let chosen: string | string[] | null;
      try {
        chosen = await openDialog({ directory: true, multiple: false, title: '选择 UI 插件项目目录' });
      } catch (reason) {
        console.error('[webui] folder dialog failed:', errorText(reason));
        return;
      }
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof path !== 'string' || path === '') return;
      try {
        const answer = await invoke('install_webui_plugin_from_directory', { path });
        const name = typeof answer?.name === 'string' && answer.name !== '' ? answer.name : path;
        this.state.set({ status: `✅ 插件「${name}」已从本地目录导入` });
        await this.refreshInstalledPlugins();
      } catch (reason) {
        this.state.set({ status: `❌ 导入失败：${errorText(reason)}` });
      }
    } finally {
      this.state.set({ importing: false });
    }
  }

  async generatePlugin(): Promise<void> {
    const requirements = this.state.get().requirements.trim();
    if (this.state.get().generating || requirements === '') return;
    this.state.set({ generating: true, generationLine: `⏳ ${this.engineName()} 正在创建插件文件并检查启动入口…` });
    const timer = abortAfter(GENERATION_TIMEOUT_MS);
    try {
      const response = await postJson(daemonUrl('/webui-plugin/generate'), { requirements }, { signal: timer.signal });
      const answer = (await response.json()) as GenerateAnswer | null;
      if (!response.ok || answer?.ok !== true) {
        const error = typeof answer?.error === 'string' ? answer.error : '';
        throw new Error(error !== '' ? error : `生成服务返回 ${response.status}`);
      }
      const label =
        typeof answer.display_name === 'string' && answer.display_name !== ''
          ? answer.display_name
          : typeof answer.name === 'string'
            ? answer.name
            : '';
      this.state.set({ generationLine: `✅ 「${label}」已生成并加入已安装插件`, requirements: '' });
      await this.refreshInstalledPlugins();
    } catch (reason) {
      const text = timer.timedOut() ? GENERATION_TIMEOUT_TEXT : generationFailureText(failureMessage(reason));
      this.state.set({ generationLine: `❌ ${text}` });
    } finally {
      timer.clear();
      this.state.set({ generating: false });
    }
  }
}

function failureMessage(reason: unknown): string {
  if (reason instanceof Error) return String(reason);
  return errorText(reason);
}

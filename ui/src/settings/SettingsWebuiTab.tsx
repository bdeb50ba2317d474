// The WebUI plug-ins tab: recommended plug-ins from the repository, the
// generation of a new one, the installed ones and the phone connection.
// Names and texts of remote plug-ins are shown as text only.

import { useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { Field } from '../shared/Field';
import { daemonUrl } from '../shared/localServices';
import type { InstalledPlugin } from '../shared/records';
import { CardTitle } from './SettingsIcon';
import { useStore } from '../shared/store';
import { TabList } from './TabList';
import type { WebuiSubTab, WebuiTabModel } from './webuiTabModel';
import { REQUIREMENTS_MAX } from './webuiTabModel';
import './webuiTab.css';
import { groupRepoPlugins, pluginLabel, pluginState, repoCardState } from './webuiPlugins';
import type { PluginState } from './webuiPlugins';

/** The repository the native side clones plug-ins from. */
export const PLUGIN_REPOSITORY = 'https://github.com/zavad-ai/zavad-webui-plugins';

const SUB_TABS: { id: WebuiSubTab; label: string }[] = [
  { id: 'recommend', label: '推荐' },
  { id: 'generate', label: '生成' },
  { id: 'installed', label: '已安装' },
  { id: 'remote', label: '手机连接' },
];

function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

function RecommendCard({ model }: { model: WebuiTabModel }) {
  const tab = useStore(model.state);
  const { installedPlugins } = tab;
  // Recomputed only when the repository list or the search text changes.
  const groups = useMemo(() => groupRepoPlugins(tab.repoPlugins, tab.search), [tab.repoPlugins, tab.search]);
  return (
    <section class="status-card" data-testid="webui-recommend">
      <CardTitle icon="terminal">推荐</CardTitle>
      <p class="card-lead">
        自动扫描开源仓库 <code>{PLUGIN_REPOSITORY}</code> 并按场景分组展示。 点击应用名即可安装并启动，已安装的直接启动。
      </p>
      <div class="search-row">
        <input
          class="text-input"
          type="text"
          placeholder="搜索插件名称…"
          value={tab.search}
          data-testid="webui-search"
          onInput={(e) => model.setSearch((e.currentTarget as HTMLInputElement).value)}
        />
        <button
          type="button"
          class="btn ghost"
          disabled={tab.importing}
          data-testid="webui-import"
          onClick={() => void model.importPluginDirectory()}
        >
          {tab.importing ? '导入中…' : '本地导入'}
        </button>
      </div>
      {tab.status !== '' && <PluginStatusLine text={tab.status} />}
      {tab.scanning && tab.repoPlugins.length === 0 ? (
        <p class="empty-block">
          <Spinner /> 正在搜索远程仓库…
        </p>
      ) : groups.length === 0 ? (
        <div class="empty-block">
          <p>{tab.search !== '' ? '未找到匹配的插件' : '暂未扫描到可用插件，请检查网络后重试'}</p>
          <button
            type="button"
            class="btn ghost"
            disabled={tab.scanning}
            data-testid="webui-rescan"
            onClick={() => void model.scanPluginRepo()}
          >
            {tab.scanning ? '扫描中…' : '重新扫描'}
          </button>
        </div>
      ) : (
        groups.map((group) => (
          <div class="plugin-group" key={group.category.id} data-testid={`webui-group-${group.category.id}`}>
            <div class="plugin-group-title">
              {group.category.title}
              <span class="count-badge">{group.entries.length}</span>
            </div>
            <div class="plugin-grid">
              {group.entries.map((entry) => {
                const installed = installedPlugins.find((plugin) => plugin.name === entry.name);
                const busy = tab.installingName === entry.name || tab.pluginAction?.name === entry.name;
                const state = repoCardState(entry, installed);
                return (
                  <button
                    type="button"
                    class="plugin-card"
                    key={entry.name}
                    disabled={busy}
                    data-testid={`webui-card-${entry.name}`}
                    onClick={() => void model.openRepoPlugin(entry)}
                  >
                    <span class="plugin-card-name">{busy ? '处理中…' : pluginLabel(entry)}</span>
                    {typeof entry.description === 'string' && entry.description !== '' && (
                      <span class="plugin-card-desc">{entry.description}</span>
                    )}
                    <span class={`plugin-card-state${state.running ? ' running' : ''}`}>{state.text}</span>
                  </button>
                );
              })}
            </div>
          </div>
        ))
      )}
    </section>
  );
}

function PluginStatusLine({ text }: { text: string }) {
  const tone = text.startsWith('✅') ? 'ok' : text.startsWith('❌') || text.startsWith('扫描失败') ? 'err' : 'working';
  return (
    <p class={`card-status ${tone}`} data-testid="webui-status">
      {text}
    </p>
  );
}

function GenerateCard({ model }: { model: WebuiTabModel }) {
  const tab = useStore(model.state);
  // The engine's name follows the engine tab's form.
  useStore(model.engine.changes);
  const line = tab.generationLine;
  const tone = line.startsWith('✅') ? 'ok' : line.startsWith('❌') ? 'err' : 'working';
  return (
    <section class="status-card" data-testid="webui-generate">
      <CardTitle icon="zap">生成自己的 UI 插件</CardTitle>
      <p class="card-lead">描述界面、功能和交互，当前推理引擎会在独立工作区生成一个可直接启动的ZavadUI插件。</p>
      <div class="engine-row">
        <span class="engine-row-label">推理引擎</span>
        <span class="engine-pill" data-testid="webui-engine">
          {model.engineName()}
        </span>
        <span class="engine-row-hint">可在「助手执行引擎」中切换</span>
      </div>
      <Field label="插件需求">
        <textarea
          class="text-input requirements"
          rows={6}
          maxLength={REQUIREMENTS_MAX}
          disabled={tab.generating}
          value={tab.requirements}
          placeholder="例如：生成一个个人项目看板，可新增、编辑和拖拽任务，按待办/进行中/已完成分栏，本地保存数据，并提供深色模式。"
          data-testid="webui-requirements"
          onInput={(e) => model.setRequirements((e.currentTarget as HTMLTextAreaElement).value)}
        />
      </Field>
      <div class="action-row end">
        <span class="counter">
          {tab.requirements.length} / {REQUIREMENTS_MAX}
        </span>
        <button
          type="button"
          class="btn primary"
          disabled={tab.generating || tab.requirements.trim() === ''}
          data-testid="webui-generate-start"
          onClick={() => void model.generatePlugin()}
        >
          {tab.generating ? '推理引擎生成中…' : '开始生成'}
        </button>
      </div>
      {line !== '' && (
        <p class={`card-status ${tone}`} data-testid="webui-generation-line">
          {tab.generating && <Spinner />}
          {line}
        </p>
      )}
    </section>
  );
}

function InstalledItem({ plugin, model, state }: { plugin: InstalledPlugin; model: WebuiTabModel; state: PluginState }) {
  const running = state === 'running' || state === 'stopping';
  return (
    <li class="installed-item" data-testid={`webui-installed-${plugin.name}`}>
      <div class="installed-main">
        <span class="installed-name">{pluginLabel(plugin)}</span>
        {plugin.description !== '' && <span class="installed-desc">{plugin.description}</span>}
        <span class="installed-meta">
          {running ? (
            <span class="badge ok blinking">
              <span class="badge-dot" /> 运行中 · 端口 {plugin.port}
            </span>
          ) : (
            <span class="muted">已停止</span>
          )}
          {plugin.installed_at !== '' && <span class="muted">安装于 {plugin.installed_at}</span>}
        </span>
      </div>
      <div class="installed-actions">
        {running ? (
          <>
            <button type="button" class="btn" data-testid="webui-open" onClick={() => model.openPluginWindow(plugin.name, plugin.port)}>
              打开插件
            </button>
            <button
              type="button"
              class="btn"
              disabled={state === 'stopping'}
              data-testid="webui-stop"
              onClick={() => void model.stopPlugin(plugin.name)}
            >
              {state === 'stopping' ? '停止中…' : '停止'}
            </button>
          </>
        ) : (
          plugin.has_server && (
            <button
              type="button"
              class="btn primary"
              disabled={state === 'starting'}
              data-testid="webui-start"
              onClick={() => void model.startPlugin(plugin.name)}
            >
              {state === 'starting' ? '启动中…' : '一键启动'}
            </button>
          )
        )}
        <button type="button" class="btn danger" data-testid="webui-uninstall" onClick={() => void model.uninstallPlugin(plugin.name)}>
          卸载
        </button>
      </div>
    </li>
  );
}

function InstalledCard({ model }: { model: WebuiTabModel }) {
  const tab = useStore(model.state);
  const { installedPlugins } = tab;
  return (
    <section class="status-card" data-testid="webui-installed">
      <CardTitle icon="layers">已安装插件</CardTitle>
      <p class="card-lead">已安装的ZavadUI插件。启动时会自动打开桌面插件窗口。Zavad默认不自动启动插件。</p>
      {tab.status !== '' && <PluginStatusLine text={tab.status} />}
      {installedPlugins.length === 0 ? (
        <p class="empty-block">暂无已安装的插件。请到「推荐」页点击应用名安装，或本地导入。</p>
      ) : (
        <ul class="installed-list">
          {installedPlugins.map((plugin) => (
            <InstalledItem key={plugin.name} plugin={plugin} model={model} state={pluginState(plugin, tab.pluginAction)} />
          ))}
        </ul>
      )}
      <div class="action-row">
        <button type="button" class="btn ghost" data-testid="webui-refresh" onClick={() => void model.refreshInstalledPlugins()}>
          刷新列表
        </button>
      </div>
    </section>
  );
}

/** How long the phone card waits before it asks the daemon again. */
export const PANEL_RETRY_MS = 1500;

// The pairing panel is the daemon's own page. A frame pointed at it before
// the daemon listens (the settings opened while the services start or
// restart) stays blank for good, so the card loads the frame only once the
// daemon answers, and asks again until it does. The answer itself is not
// read: a page of ours may not read the daemon's page, only see it answer.
function useAnswers(url: string): boolean {
  const [answers, setAnswers] = useState(false);
  useLayoutEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      fetch(url, { mode: 'no-cors', cache: 'no-store' }).then(
        () => {
          if (!stopped) setAnswers(true);
        },
        () => {
          if (!stopped) timer = setTimeout(ask, PANEL_RETRY_MS);
        },
      );
    };
    setAnswers(false);
    ask();
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [url]);
  return answers;
}

function PhoneCard() {
  const url = daemonUrl('/remote/panel');
  const answers = useAnswers(url);
  return (
    <section class="status-card" data-testid="webui-remote">
      <CardTitle icon="zap">手机连接</CardTitle>
      <p class="card-lead">扫码配对后，可在手机 H5 页面向Zavad派发任务；请勿分享配对二维码。</p>
      {answers ? (
        <iframe
          class="remote-frame"
          title="手机连接Zavad"
          src={url}
          sandbox="allow-scripts allow-same-origin allow-forms"
          referrerpolicy="no-referrer"
          data-testid="webui-remote-frame"
        />
      ) : (
        <div class="remote-frame remote-waiting" role="status" data-testid="webui-remote-waiting">
          <Spinner />
          <span>正在连接Zavad服务，连接后显示配对二维码…</span>
        </div>
      )}
    </section>
  );
}

export function SettingsWebuiTab({ model }: { model: WebuiTabModel }) {
  const tab = useStore(model.state);
  useLayoutEffect(() => model.shown(), [model]);
  return (
    <div class="webui-tab" data-testid="settings-webui-tab">
      <TabList
        items={SUB_TABS.map((sub) => ({ id: sub.id, content: sub.label }))}
        selected={tab.subTab}
        onSelect={(id) => model.selectSubTab(id)}
        listClass="sub-tabs"
        tabClass="sub-tab"
        label="ZavadUI插件分类"
        testIdPrefix="webui-subtab-"
      />
      {tab.subTab === 'recommend' && <RecommendCard model={model} />}
      {tab.subTab === 'generate' && <GenerateCard model={model} />}
      {tab.subTab === 'installed' && <InstalledCard model={model} />}
      {tab.subTab === 'remote' && <PhoneCard />}
    </div>
  );
}

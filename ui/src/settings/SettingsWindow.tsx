// The settings screen: header, tab bar, the one error line and the body of
// the selected tab. The screen's state lives in models created once per
// page, so it survives tab switches while the tab bodies come and go.

import { useLayoutEffect, useMemo } from 'preact/hooks';
import { invoke, errorText } from '../shared/bridge/client';
import { useStore } from '../shared/store';
import { EngineTabModel } from './engineTabModel';
import { ErrorLine } from './errorLine';
import { ImTabModel } from './imTabModel';
import { MkflowTabModel } from './mkflowTabModel';
import { SettingsEngineTab } from './SettingsEngineTab';
import type { SettingsTabId } from './settingsFrame';
import { SettingsFrame } from './settingsFrame';
import { SettingsImTab } from './SettingsImTab';
import { SettingsMkflowTab } from './SettingsMkflowTab';
import { SettingsWebuiTab } from './SettingsWebuiTab';
import { TabList } from './TabList';
import { WebuiTabModel } from './webuiTabModel';
import './settings.css';

/** The model relay portal whose host the header shows; a click opens its home page. */
export const PORTAL_HOME_URL = 'https://portal.zavad.app/';

const TABS: { id: SettingsTabId; label: string; description: string }[] = [
  { id: 'api', label: 'API 配置', description: 'OpenAI 配置及服务状态' },
  { id: 'im', label: 'IM 配置', description: '机器人接入配置' },
  { id: 'webui', label: 'ZavadUI插件', description: '推荐、生成与已安装插件' },
  { id: 'mkflow', label: '键鼠操作插件', description: '流程、合集、双机模式' },
];

/** The models behind one settings screen: the frame and one model per tab. */
export interface SettingsModels {
  frame: SettingsFrame;
  errorLine: ErrorLine;
  engine: EngineTabModel;
  im: ImTabModel;
  webui: WebuiTabModel;
  mkflow: MkflowTabModel;
}

/** Wires the tab models to the one error line and to the frame's reload. */
export function createSettingsModels(): SettingsModels {
  const errorLine = new ErrorLine();
  const frame = new SettingsFrame(errorLine);
  const engine = new EngineTabModel(errorLine, () => frame.reloadSettings());
  const im = new ImTabModel(errorLine);
  const webui = new WebuiTabModel(errorLine, engine);
  const mkflow = new MkflowTabModel(errorLine);
  frame.attach({ timed: [engine, mkflow], atMount: [im, webui] });
  return { frame, errorLine, engine, im, webui, mkflow };
}

async function openPortal(errorLine: ErrorLine): Promise<void> {
  try {
    await invoke('open_external_url', { url: PORTAL_HOME_URL });
  } catch (reason) {
    errorLine.set(errorText(reason));
  }
}

/** The screen of the window `settings` (and of any window whose label names no other screen). */
export function SettingsWindow() {
  const models = useMemo(createSettingsModels, []);
  return <SettingsScreen models={models} />;
}

export function SettingsScreen({ models }: { models: SettingsModels }) {
  const { frame, errorLine } = models;
  const state = useStore(frame.state);
  const error = useStore(errorLine.state).text;
  useLayoutEffect(() => frame.mount(), [frame]);

  return (
    <div class="settings-screen" data-testid="screen-settings">
      <main class="settings-column">
        <header class="settings-header">
          <div
            class="settings-brand"
            role="button"
            tabIndex={0}
            data-testid="settings-brand"
            onClick={() => void openPortal(errorLine)}
          >
            <img src="/app-icon.png" width={38} height={38} alt="Zavad" />
            <span class="settings-brand-host">{new URL(PORTAL_HOME_URL).host}</span>
          </div>
          <div class="settings-title">
            <h1>设置</h1>
            <p>API 配置、流程与合集、双机模式与服务状态。</p>
          </div>
        </header>

        <TabList
          items={TABS.map((tab) => ({
            id: tab.id,
            content: (
              <>
                <span class="setup-tab-label">{tab.label}</span>
                <span class="setup-tab-desc">{tab.description}</span>
              </>
            ),
          }))}
          selected={state.tab}
          onSelect={(id) => frame.selectTab(id)}
          listClass="setup-tabs"
          tabClass="setup-tab"
          testIdPrefix="settings-tab-"
        />

        {error !== '' && (
          <div class="setup-error" role="alert" data-testid="settings-error">
            {error}
          </div>
        )}

        {state.tab === 'api' && <SettingsEngineTab model={models.engine} />}
        {state.tab === 'im' && <SettingsImTab model={models.im} />}
        {state.tab === 'webui' && <SettingsWebuiTab model={models.webui} />}
        {state.tab === 'mkflow' && <SettingsMkflowTab model={models.mkflow} />}
      </main>
    </div>
  );
}

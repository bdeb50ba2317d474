// The engine tab: the assistant's execution engine and its Codex settings,
// the save that restarts the services, the way back to the entry screen
// and the service status. The stored API key passes through unseen.

import { isHarnessMode } from '../shared/agentMode';
import { CodexFields } from '../shared/CodexFields';
import { useStore } from '../shared/store';
import { saveEngineSettings } from './engineSave';
import type { EngineTabModel } from './engineTabModel';
import { ServiceStatusCard } from './ServiceStatusCard';
import { CardTitle } from './SettingsIcon';
import { UnsavedMark } from './UnsavedMark';
import './engineTab.css';

const ENGINE_CARDS = [
  { mode: 'dsh', title: 'DeepSeek Harness', tag: '内置', description: '在 Harness 中配置模型与 API', harness: true },
  { mode: 'codex', title: 'Codex', tag: '本机', description: '使用 Codex 登录状态，无需 API Key', harness: false },
] as const;

export function SettingsEngineTab({ model }: { model: EngineTabModel }) {
  const { saving } = useStore(model.state);
  const { form, dirty } = useStore(model.form.state);
  const harness = form === null || isHarnessMode(form.agent_mode);
  return (
    <>
      <section class="status-card setup-panel" data-testid="settings-engine-card">
        <CardTitle icon="zap">助手执行引擎</CardTitle>
        <p class="card-lead">选择Zavad聊天框派发任务时使用的助手；两种模式都会接入Zavad MCP 工具。</p>
        <div class="entry-mode-cards" role="tablist" aria-label="助手执行模式">
          {ENGINE_CARDS.map((card) => {
            const selected = card.harness === harness;
            return (
              <button
                type="button"
                role="tab"
                key={card.mode}
                aria-selected={selected}
                class={`entry-mode-card${selected ? ' active' : ''}`}
                data-testid={`engine-card-${card.mode}`}
                onClick={() => model.edit({ agent_mode: card.mode })}
              >
                <span class="entry-mode-title">
                  {card.title}
                  <span class="entry-mode-tag">{card.tag}</span>
                </span>
                <span class="entry-mode-desc">{card.description}</span>
                {selected && <span class="entry-mode-check">✓</span>}
              </button>
            );
          })}
        </div>
        <label class="vision-notice">
          <input type="checkbox" checked disabled hidden />
          <span>支持图片输入</span>
          <small>所有模型默认按支持截图和上传图片处理。</small>
        </label>
        {!harness && form !== null && (
          <div data-testid="codex-fields">
            <CodexFields class="codex-fields" value={form} onChange={(patch) => model.edit(patch)} />
            <p class="field-hint">任务直接使用 Codex 当前登录态；请先自行安装并登录 Codex。</p>
          </div>
        )}
      </section>
      <div class="action-row">
        <button
          type="button"
          class="btn primary"
          disabled={saving}
          data-testid="engine-save"
          onClick={() => void saveEngineSettings(model)}
        >
          {saving ? '保存中…' : '保存配置'}
        </button>
        <button type="button" class="btn" data-testid="open-entry" onClick={() => void model.openEntryScreen()}>
          打开进入界面
        </button>
        <UnsavedMark dirty={dirty} testId="engine-unsaved" />
      </div>
      <ServiceStatusCard model={model} />
    </>
  );
}

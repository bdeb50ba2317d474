import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import { saveEngineSettings, SAVED_FALLBACK_TEXT, setupRecordToSave } from './engineSave';
import type { EngineTabModel } from './engineTabModel';
import { createSettingsModels } from './SettingsWindow';
import { answerRunningSystem, SETUP } from '../testing/settingsTestSupport';

afterEach(() => FakeBridge.uninstall());

/** The engine tab's model with its screen around it, after one whole reload. */
async function loadedModel(): Promise<EngineTabModel> {
  const models = createSettingsModels();
  await models.frame.reloadSettings();
  return models.engine;
}

describe('engine save', () => {
  it('alerts the confirmation only after the restart and the reload', async () => {
    const bridge = answerRunningSystem(installFakeBridge())
      .answer('save_agent_setup_config', 'Codex 配置已保存；任务将使用 Codex 当前登录态并自动连接Zavad MCP')
      .answer('restart_services', null);
    const model = await loadedModel();
    model.edit({ codex_timeout_sec: 600 });
    const alerted: { text: string; callsBefore: string[] }[] = [];
    const before = bridge.calls.length;
    await saveEngineSettings(model, (text) =>
      alerted.push({ text, callsBefore: bridge.calls.slice(before).map((c) => c.name) }),
    );
    expect(alerted).toHaveLength(1);
    expect(alerted[0]!.text).toBe('Codex 配置已保存；任务将使用 Codex 当前登录态并自动连接Zavad MCP');
    const chain = alerted[0]!.callsBefore;
    expect(chain.slice(0, 3)).toEqual(['save_agent_setup_config', 'restart_services', 'get_service_status']);
    expect(chain.at(-1)).toBe('edge_models_status');
    expect(bridge.callsOf('save_agent_setup_config')[0]!.args).toEqual({
      config: { ...SETUP, agent_mode: 'codex', codex_timeout_sec: 600, llm_vision: true, setup_completed: false },
    });
    expect(model.state.get().saving).toBe(false);
  });

  it.each([
    ['the save is refused', 'save_agent_setup_config', 'invalid args `config`: codex_timeout_sec', []],
    ['the restart fails', 'restart_services', 'daemon health check timeout', ['restart_services']],
    ['the reload fails', 'get_agent_setup_config', 'config unreadable', ['restart_services', 'get_service_status', 'get_agent_setup_config']],
  ])('shows the text in the error line and no alert when %s', async (_case, failing, text, expectedCalls) => {
    const bridge = answerRunningSystem(installFakeBridge())
      .answer('save_agent_setup_config', 'ok')
      .answer('restart_services', null);
    const model = await loadedModel();
    bridge.fail(failing, text);
    const before = bridge.calls.length;
    const alert = vi.fn();
    await saveEngineSettings(model, alert);
    expect(alert).not.toHaveBeenCalled();
    expect(model.errorLine.text).toBe(text);
    const after = bridge.calls.slice(before).map((c) => c.name).filter((n) => n !== 'save_agent_setup_config');
    expect(after).toEqual(expectedCalls);
  });

  it('alerts the fallback text when the confirmation is empty, and does nothing before the form is loaded', async () => {
    const bridge = answerRunningSystem(installFakeBridge())
      .answer('save_agent_setup_config', '')
      .answer('restart_services', null);
    const alert = vi.fn();
    await saveEngineSettings(createSettingsModels().engine, alert);
    expect(bridge.calls).toHaveLength(0);
    await saveEngineSettings(await loadedModel(), alert);
    expect(alert).toHaveBeenCalledWith(SAVED_FALLBACK_TEXT);
  });

  it('writes a stored mode other than dsh and codex back unchanged', () => {
    expect(setupRecordToSave({ ...SETUP, agent_mode: 'mcp', llm_vision: false }).agent_mode).toBe('mcp');
    expect(setupRecordToSave({ ...SETUP, llm_vision: false }).llm_vision).toBe(true);
  });
});

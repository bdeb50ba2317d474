// Enter pressed out of habit on the settings screen's own questions: a
// deletion keeps what it would delete, a notice goes away.

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import type { CommandName } from '../shared/bridge/client';
import { waitForBox } from '../testing/pageDialogs';
import { answerRunningSystem } from '../testing/settingsTestSupport';
import { cancelAllQuestions } from '../shared/pageDialog';
import { saveEngineSettings } from './engineSave';
import { ErrorLine } from './errorLine';
import { MkflowTabModel } from './mkflowTabModel';
import { createSettingsModels } from './SettingsWindow';
import { WebuiTabModel } from './webuiTabModel';

/** Enter where the focus is, as the engine delivers the key. */
function pressEnter(): void {
  (document.activeElement ?? document.body).dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }),
  );
}

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
});

afterEach(() => {
  cancelAllQuestions();
  FakeBridge.uninstall();
});

describe('Enter on a question that deletes', () => {
  it.each<[string, () => Promise<void>, CommandName]>([
    ['a flow', () => new MkflowTabModel(new ErrorLine()).deleteFlow('f1', '打开日报'), 'mkflow_delete'],
    [
      'a collection',
      () => new MkflowTabModel(new ErrorLine()).deleteCollection({ id: 'c1', name: '周报合集', description: '', flows: [] }),
      'mkflow_collection_delete',
    ],
    ['a plug-in', () => new WebuiTabModel(new ErrorLine()).uninstallPlugin('board'), 'uninstall_webui_plugin'],
  ])('keeps %s', async (_case, remove, command) => {
    bridge.answer(command, { ok: true, message: '' });
    const removing = remove();
    const shown = await waitForBox();
    expect(shown.text).toMatch(/不可恢复/);
    pressEnter();
    await removing;
    expect(bridge.callsOf(command)).toHaveLength(0);
    expect(document.querySelector('[data-testid="page-dialog"]')).toBeNull();
  });
});

describe('Enter on a notice', () => {
  it('dismisses the engine save\'s notice and lets the save end', async () => {
    answerRunningSystem(bridge).answer('save_agent_setup_config', '配置已保存').answer('restart_services', null);
    const models = createSettingsModels();
    await models.frame.reloadSettings();
    models.engine.edit({ codex_timeout_sec: 600 });
    let ended = false;
    const saving = saveEngineSettings(models.engine).then(() => (ended = true));
    expect((await waitForBox()).text).toBe('配置已保存');
    expect(ended).toBe(false);
    pressEnter();
    await saving;
    expect(ended).toBe(true);
    expect(models.engine.state.get().saving).toBe(false);
    expect(document.querySelector('[data-testid="page-dialog"]')).toBeNull();
  });
});

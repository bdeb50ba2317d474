// The engine card's save: write the setup record, restart the services,
// reload, then tell the user how the save went.

import { errorText, invoke } from '../shared/bridge/client';
import { setupRecordToSave } from '../shared/agentMode';
import { showNotice } from '../shared/pageDialog';
import type { EngineTabModel } from './engineTabModel';

export const SAVED_FALLBACK_TEXT = '配置已保存，部分变更需重新打开Zavad后生效';

export { setupRecordToSave };

/**
 * Save, restart, reload, alert; the first failing step puts its text into
 * the error line and ends the chain.
 */
export async function saveEngineSettings(
  model: EngineTabModel,
  alert: (text: string) => unknown = showNotice,
): Promise<void> {
  const form = model.form.form;
  if (form === null) return;
  model.state.set({ saving: true });
  model.errorLine.clear();
  try {
    const confirmation = await invoke('save_agent_setup_config', { config: setupRecordToSave(form) });
    model.form.saved(form);
    await invoke('restart_services');
    await model.reloadSettings();
    await alert(typeof confirmation === 'string' && confirmation !== '' ? confirmation : SAVED_FALLBACK_TEXT);
  } catch (reason) {
    model.errorLine.set(errorText(reason));
  } finally {
    model.state.set({ saving: false });
  }
}

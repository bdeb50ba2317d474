// The engine card's save: write the setup record, restart the services,
// reload, then tell the user how the save went.

import { errorText, invoke } from '../shared/bridge/client';
import { setupRecordToSave } from '../shared/agentMode';
import type { SettingsModel } from './settingsModel';

export const SAVED_FALLBACK_TEXT = '配置已保存，部分变更需重新打开Zavad后生效';

export { setupRecordToSave };

/**
 * Save, restart, reload, alert; the first failing step puts its text into
 * the error line and ends the chain.
 */
export async function saveEngineSettings(
  model: SettingsModel,
  alert: (text: string) => void = (text) => window.alert(text),
): Promise<void> {
  const form = model.get().engineForm;
  if (form === null) return;
  model.state.set({ engineSaving: true });
  model.clearError();
  const sent = model.dirty.generation('engine');
  try {
    const confirmation = await invoke('save_agent_setup_config', { config: setupRecordToSave(form) });
    model.dirty.saved('engine', sent);
    await invoke('restart_services');
    await model.reloadSettings();
    alert(typeof confirmation === 'string' && confirmation !== '' ? confirmation : SAVED_FALLBACK_TEXT);
  } catch (reason) {
    model.setError(errorText(reason));
  } finally {
    model.state.set({ engineSaving: false });
  }
}

// The engine tab's model: the service status and the engine form (the setup
// record), both loaded by the timed reload, the save that restarts the
// services, the way back to the entry screen and the restart button.

import { normalizeAgentMode } from '../shared/agentMode';
import { errorText, invoke } from '../shared/bridge/client';
import type { AgentSetupConfig, ServicesStatus } from '../shared/records';
import { Store, type ReadableStore } from '../shared/store';
import type { ErrorLine } from './errorLine';
import { FormDraft } from './formDraft';
import type { TabModel } from './tabModel';

export interface EngineTabState {
  serviceStatus: ServicesStatus | null;
  /** The engine card's save runs. */
  saving: boolean;
}

export class EngineTabModel implements TabModel {
  readonly state = new Store<EngineTabState>({ serviceStatus: null, saving: false });
  /** The setup record being edited; none until the first reload. */
  readonly form = new FormDraft<AgentSetupConfig | null>(null);

  /**
   * @param reloadSettings the whole screen's reload, which a save and the
   *   status card's buttons run (the services they restart feed every tab).
   */
  constructor(
    readonly errorLine: ErrorLine,
    readonly reloadSettings: () => Promise<void>,
  ) {}

  /** The service status, then the setup record; either failing ends the screen's reload. */
  async reload(): Promise<void> {
    const status = await invoke('get_service_status');
    this.state.set({ serviceStatus: status });
    const setup = await invoke('get_agent_setup_config');
    this.form.loaded({ ...setup, agent_mode: normalizeAgentMode(setup.agent_mode) });
  }

  /**
   * The engine the stored record names, for the plug-in generator (none
   * before the first load). An unsaved card click is not the engine the
   * daemon generates with, so the plug-in tab must not name it.
   */
  agentMode(): string | undefined {
    return this.form.state.get().stored?.agent_mode;
  }

  /** Changes whenever the form or the stored record does. */
  get changes(): ReadableStore<object> {
    return this.form.state;
  }

  /** Merges fields into the form as a user edit; nothing happens before the form is loaded. */
  edit(fields: Partial<AgentSetupConfig>): void {
    const form = this.form.form;
    if (form !== null) this.form.edit({ ...form, ...fields });
  }

  async openEntryScreen(): Promise<void> {
    try {
      await invoke('show_entry_window_cmd');
    } catch (reason) {
      this.errorLine.set(errorText(reason));
    }
  }

  /** Restarts the services, then reloads; a failed restart shows nothing and runs no reload. */
  async restartServices(): Promise<void> {
    try {
      await invoke('restart_services');
    } catch {
      return;
    }
    await this.reloadSettings().catch(() => undefined);
  }
}

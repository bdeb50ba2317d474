// The state the settings screen's tabs share and the way it is loaded: the
// reload that runs at mount and every 5000 ms, the IM form and installed
// plug-ins loaded once at mount, the error line and the unsaved-edit marks
// that keep a reload from overwriting what the user is typing.

import { invoke, errorText } from '../shared/bridge/client';
import { normalizeAgentMode } from '../shared/agentMode';
import type {
  AgentSetupConfig,
  DualMachineConfig,
  FlowCollection,
  FlowSummary,
  ImConfig,
  InstalledPlugin,
  ServicesStatus,
} from '../shared/records';
import { Store } from './store';

export const SETTINGS_TABS = ['api', 'im', 'webui', 'mkflow'] as const;
export type SettingsTabId = (typeof SETTINGS_TABS)[number];

export const RELOAD_INTERVAL_MS = 5000;

export type RecordMode = 'trace' | 'template';

/** What the edge-model card shows of `edge_models_status`, every flag made boolean. */
export interface EdgeModelStatus {
  gguf_ready: boolean;
  vision_ready: boolean;
  gguf_runtime: boolean;
  vision_runtime: boolean;
  enabled: boolean;
  vision_optional: boolean;
  issues: string[];
}

export const EMPTY_EDGE_STATUS: EdgeModelStatus = {
  gguf_ready: false,
  vision_ready: false,
  gguf_runtime: false,
  vision_runtime: false,
  enabled: false,
  vision_optional: false,
  issues: [],
};

export interface SettingsState {
  tab: SettingsTabId;
  serviceStatus: ServicesStatus | null;
  engineForm: AgentSetupConfig | null;
  /** The engine card's save runs. */
  engineSaving: boolean;
  /** The one error line under the tab bar; empty hides it. */
  error: string;
  dualMachine: DualMachineConfig | null;
  captureRunning: boolean;
  flows: FlowSummary[];
  collections: FlowCollection[];
  recordMode: RecordMode;
  /** The last edge-model status that arrived; none before the first. */
  edgeStatus: EdgeModelStatus | null;
  /** The edge card's issue list (also filled by its environment check). */
  edgeIssues: string[];
  edgeMessage: string;
  /** Whether the edge message reports a success. */
  edgeOk: boolean;
  imForm: ImConfig | null;
  installedPlugins: InstalledPlugin[];
}

export function initialSettingsState(): SettingsState {
  return {
    tab: 'api',
    serviceStatus: null,
    engineForm: null,
    engineSaving: false,
    error: '',
    dualMachine: null,
    captureRunning: false,
    flows: [],
    collections: [],
    recordMode: 'trace',
    edgeStatus: null,
    edgeIssues: [],
    edgeMessage: '',
    edgeOk: false,
    imForm: null,
    installedPlugins: [],
  };
}

/** The forms a reload or a load would otherwise overwrite while the user edits them. */
export type EditableForm = 'engine' | 'recordMode' | 'dualMachine' | 'im';

/**
 * Marks of unsaved edits, one per form. Each edit bumps the form's
 * generation; a save remembers the generation it sent and clears the mark
 * only when no edit came after it, so typing during a save is not lost.
 */
export class DirtyMarks {
  private readonly generations = new Map<EditableForm, number>();
  private readonly dirty = new Set<EditableForm>();

  edited(form: EditableForm): void {
    this.generations.set(form, this.generation(form) + 1);
    this.dirty.add(form);
  }

  isDirty(form: EditableForm): boolean {
    return this.dirty.has(form);
  }

  generation(form: EditableForm): number {
    return this.generations.get(form) ?? 0;
  }

  /** Clears the mark after a save that sent the given generation. */
  saved(form: EditableForm, sentGeneration: number): void {
    if (this.generation(form) === sentGeneration) this.dirty.delete(form);
  }
}

function listOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export class SettingsModel {
  readonly state = new Store<SettingsState>(initialSettingsState());
  readonly dirty = new DirtyMarks();
  private reloadsRunning = 0;
  private timer: ReturnType<typeof setInterval> | null = null;

  get(): SettingsState {
    return this.state.get();
  }

  selectTab(tab: SettingsTabId): void {
    if (this.get().tab !== tab) this.state.set({ tab });
  }

  setError(text: string): void {
    this.state.set({ error: text });
  }

  clearError(): void {
    this.setError('');
  }

  /** Merges fields into the engine form as a user edit; nothing happens before the form is loaded. */
  mergeEngineForm(fields: Partial<AgentSetupConfig>): void {
    const form = this.get().engineForm;
    if (form === null) return;
    this.dirty.edited('engine');
    this.state.set({ engineForm: { ...form, ...fields } });
  }

  /** Merges fields into one section of the dual-machine form as a user edit. */
  mergeDualMachineSection<S extends keyof DualMachineConfig>(
    section: S,
    fields: Partial<DualMachineConfig[S]>,
  ): void {
    const form = this.get().dualMachine;
    if (form === null) return;
    this.dirty.edited('dualMachine');
    this.state.set({ dualMachine: { ...form, [section]: { ...form[section], ...fields } } });
  }

  /** A new choice of record mode by the user. */
  chooseRecordMode(mode: RecordMode): void {
    this.dirty.edited('recordMode');
    this.state.set({ recordMode: mode });
  }

  /** Replaces the IM form as a user edit; nothing happens before it is loaded. */
  editImForm(update: (form: ImConfig) => ImConfig): void {
    const form = this.get().imForm;
    if (form === null) return;
    this.dirty.edited('im');
    this.state.set({ imForm: update(form) });
  }

  /** Whether a reload is under way (timed reloads wait for the next tick then). */
  isReloading(): boolean {
    return this.reloadsRunning > 0;
  }

  /**
   * Loads the service status, the setup record, the flows and collections,
   * the record mode, the dual-machine settings, the capture state and the
   * edge-model status, in this order. Rejects (having loaded nothing more)
   * when the status or the setup record cannot be read.
   */
  async reloadSettings(): Promise<void> {
    this.reloadsRunning += 1;
    try {
      const status = await invoke('get_service_status');
      this.state.set({ serviceStatus: status });

      const setup = await invoke('get_agent_setup_config');
      if (!this.dirty.isDirty('engine')) {
        this.state.set({ engineForm: { ...setup, agent_mode: normalizeAgentMode(setup.agent_mode) } });
      }

      const flows = await invoke('mkflow_list').then(
        (answer) => listOf<FlowSummary>(answer?.flows),
        () => [] as FlowSummary[],
      );
      this.state.set({ flows });

      const collections = await invoke('mkflow_collection_list').then(
        (answer) => listOf<FlowCollection>(answer?.collections),
        () => [] as FlowCollection[],
      );
      this.state.set({ collections });

      try {
        const mkflow = await invoke('get_mkflow_config');
        const mode = mkflow?.record_mode;
        if ((mode === 'trace' || mode === 'template') && !this.dirty.isDirty('recordMode')) {
          this.state.set({ recordMode: mode });
        }
      } catch {
        // The record mode stays as it is.
      }

      try {
        const dual = await invoke('get_dual_machine_config');
        if (!this.dirty.isDirty('dualMachine')) this.state.set({ dualMachine: dual });
      } catch {
        // The dual-machine form stays as it is.
      }

      try {
        const capture = await invoke('get_capture_status');
        this.state.set({ captureRunning: capture?.backend === 'capture_card' });
      } catch {
        // Capture running keeps its last value.
      }

      await this.loadEdgeModelStatus();
    } finally {
      this.reloadsRunning -= 1;
    }
  }

  /** Refreshes the edge-model status; a failure goes to the edge card's message. */
  async loadEdgeModelStatus(): Promise<void> {
    try {
      const answer = await invoke('edge_models_status');
      const issues = listOf<unknown>(answer?.issues).filter((x): x is string => typeof x === 'string');
      this.state.set({
        edgeStatus: {
          gguf_ready: answer?.gguf_ready === true,
          vision_ready: answer?.vision_ready === true,
          gguf_runtime: answer?.gguf_runtime === true,
          vision_runtime: answer?.vision_runtime === true,
          enabled: answer?.enabled === true,
          vision_optional: answer?.vision_optional === true,
          issues,
        },
        edgeIssues: issues,
      });
    } catch (reason) {
      this.state.set({ edgeMessage: `环境检查失败：${errorText(reason)}`, edgeOk: false });
    }
  }

  /** Loads the IM form unless the user has unsaved edits in it; a failure changes nothing. */
  async loadImConfig(): Promise<void> {
    try {
      const im = await invoke('get_im_config');
      if (!this.dirty.isDirty('im')) this.state.set({ imForm: im });
    } catch {
      // The form stays as it is ("IM 配置加载中…" before the first load).
    }
  }

  /** Replaces the installed plug-in list; a failure leaves it as it is and shows nothing. */
  async refreshInstalledPlugins(): Promise<void> {
    try {
      const answer = await invoke('list_installed_webui_plugins');
      this.state.set({ installedPlugins: listOf<InstalledPlugin>(answer?.plugins) });
    } catch {
      // The list on screen stays as it was.
    }
  }

  /** The timed reload: skipped while an earlier reload still runs. */
  private tick(): void {
    if (this.isReloading()) return;
    this.reloadSettings().catch(() => undefined);
  }

  /** What the screen does when it appears; returns what it does when it goes away. */
  mount(): () => void {
    this.reloadSettings().catch(() => undefined);
    void this.loadImConfig();
    void this.refreshInstalledPlugins();
    this.timer = setInterval(() => this.tick(), RELOAD_INTERVAL_MS);
    return () => {
      if (this.timer !== null) clearInterval(this.timer);
      this.timer = null;
    };
  }
}

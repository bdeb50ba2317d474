// The state and the rules of the macro-flow toolbar, kept apart from its
// drawing so that the interleavings it must survive (command answers, polls
// and pushes arriving in any order) can be tested directly. The daemon owns
// the flows, the recording, the replay and the target window; the toolbar
// follows it through command answers, a 1500 ms poll and two events.

import { errorText, invoke, subscribe } from '../shared/bridge/client';
import type { EventPayload } from '../shared/bridge/client';
import type { FlowCollection, FlowSummary, PickedWindow } from '../shared/records';
import { Store, type ReadableStore } from '../shared/store';

export const MKFLOW_POLL_MS = 1500;

export type RecordMode = 'trace' | 'template';

export type MkflowSelection =
  | { kind: 'flow'; name: string; display_name: string; steps: number }
  | { kind: 'collection'; id: string; name: string; flow_count: number; description: string };

export interface MkflowToolbarState {
  flows: FlowSummary[];
  collections: FlowCollection[];
  selection: MkflowSelection | null;
  recordMode: RecordMode;
  recordingActive: boolean;
  runActive: boolean;
  toolbarWorking: boolean;
  menuOpen: boolean;
  windowTarget: PickedWindow | null;
  windowPicking: boolean;
  stopRequested: boolean;
  lastRecordingActive: boolean;
}

export const INITIAL_TOOLBAR_STATE: MkflowToolbarState = {
  flows: [],
  collections: [],
  selection: null,
  recordMode: 'trace',
  recordingActive: false,
  runActive: false,
  toolbarWorking: false,
  menuOpen: false,
  windowTarget: null,
  windowPicking: false,
  stopRequested: false,
  lastRecordingActive: false,
};

// --- Pure helpers -----------------------------------------------------------

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** A collection's id where the pages need one: its `id`, else its `name`. */
export function collectionKey(c: FlowCollection): string {
  return text(c.id) !== '' ? text(c.id) : text(c.name);
}

/** How many flows a collection holds: `flow_count`, else the length of `flows`. */
export function collectionCount(c: FlowCollection): number {
  return typeof c.flow_count === 'number' ? c.flow_count : Array.isArray(c.flows) ? c.flows.length : 0;
}

export function flowLabel(f: { name: string; display_name?: string }): string {
  return text(f.display_name) !== '' ? text(f.display_name) : text(f.name);
}

export function flowSelection(f: FlowSummary): MkflowSelection {
  return { kind: 'flow', name: f.name, display_name: text(f.display_name), steps: Number(f.steps) || 0 };
}

export function collectionSelection(c: FlowCollection): MkflowSelection {
  return {
    kind: 'collection',
    id: collectionKey(c),
    name: text(c.name),
    flow_count: collectionCount(c),
    description: text(c.description),
  };
}

export function selectionLabel(selection: MkflowSelection | null): string {
  if (selection === null) return '无 mkflow';
  if (selection.kind === 'collection') return `${selection.name}（合集 ${selection.flow_count}条）`;
  return `${flowLabel(selection)} (${selection.steps}步)`;
}

export function isSelectedCollection(selection: MkflowSelection | null, c: FlowCollection): boolean {
  return selection?.kind === 'collection' && (selection.id === collectionKey(c) || selection.name === c.name);
}

export function isSelectedFlow(selection: MkflowSelection | null, f: FlowSummary): boolean {
  return selection?.kind === 'flow' && selection.name === f.name;
}

/** The selection after a list load: kept while its flow or collection still exists, else the first collection or flow. */
export function reconcileSelection(
  selection: MkflowSelection | null,
  flows: FlowSummary[],
  collections: FlowCollection[],
): MkflowSelection | null {
  if (selection === null) {
    if (collections.length > 0) return collectionSelection(collections[0]!);
    if (flows.length > 0) return flowSelection(flows[0]!);
    return null;
  }
  if (selection.kind === 'flow') return flows.some((f) => f.name === selection.name) ? selection : null;
  return collections.some((c) => isSelectedCollection(selection, c)) ? selection : null;
}

/** The name of a new recording: "trace_" or "flow_" and the UTC time as 14 digits. */
export function recordingName(mode: RecordMode, now: Date): string {
  const pad = (n: number, width = 2) => String(n).padStart(width, '0');
  const stamp =
    pad(now.getUTCFullYear(), 4) +
    pad(now.getUTCMonth() + 1) +
    pad(now.getUTCDate()) +
    pad(now.getUTCHours()) +
    pad(now.getUTCMinutes()) +
    pad(now.getUTCSeconds());
  return (mode === 'template' ? 'flow_' : 'trace_') + stamp;
}

/** The short name of a target window: its owner, else its name, else `fallback`. */
export function windowShortName(w: PickedWindow | null | undefined, fallback = ''): string {
  if (!w) return fallback;
  if (text(w.owner) !== '') return text(w.owner);
  if (text(w.name) !== '') return text(w.name);
  return fallback;
}

/** Owner and name, those that are not empty, joined by " - ". */
export function windowFullName(w: PickedWindow): string {
  return [text(w.owner), text(w.name)].filter((part) => part !== '').join(' - ');
}

export function hasWindow(w: unknown): w is PickedWindow {
  if (w === null || typeof w !== 'object') return false;
  const rec = w as Partial<PickedWindow>;
  return text(rec.owner) !== '' || text(rec.name) !== '';
}

/** The status text of an unsuccessful window pick. */
export function pickFailureText(error: unknown): string {
  const reason = text(error);
  if (reason === 'cancelled') return '已取消选择窗口';
  if (reason === 'timeout') return '选择窗口超时，未设置窗口坐标系';
  return `选择窗口失败：${reason !== '' ? reason : 'unknown'}`;
}

export interface ButtonStates {
  windowDisabled: boolean;
  recordDisabled: boolean;
  pickerDisabled: boolean;
  runDisabled: boolean;
}

export function buttonStates(s: MkflowToolbarState, disabled: boolean): ButtonStates {
  const blocked = s.toolbarWorking || disabled || s.runActive;
  return {
    windowDisabled: blocked,
    recordDisabled: blocked,
    pickerDisabled: blocked || (s.flows.length === 0 && s.collections.length === 0),
    runDisabled: disabled || (s.selection === null && !s.runActive),
  };
}

// --- The controller -----------------------------------------------------------

/**
 * What a status text tells: `info` a step done; `waiting` that the toolbar
 * waits for the user (true until the next status); `failure` that something
 * the user asked for did not happen.
 */
export type StatusKind = 'info' | 'waiting' | 'failure';

export interface ToolbarInputs {
  userText: string;
  disabled: boolean;
  onStatus: (status: string, kind: StatusKind) => void;
}

export class MkflowToolbarController implements ReadableStore<MkflowToolbarState> {
  private readonly store = new Store<MkflowToolbarState>(INITIAL_TOOLBAR_STATE);
  private inputs: ToolbarInputs = { userText: '', disabled: false, onStatus: () => {} };
  private timer: ReturnType<typeof setInterval> | null = null;
  private unlisten: (() => void)[] = [];
  private disposed = false;
  // Bumped by every recording start and stop this toolbar makes; a status poll
  // sent before one of them is stale when it answers and must not undo it.
  private recordingEpoch = 0;
  // The same for the run status: bumped by every run this toolbar starts and
  // by the end of a run, so a poll sent before cannot re-enable the run button.
  private runEpoch = 0;

  constructor(private readonly now: () => Date = () => new Date()) {}

  get state(): MkflowToolbarState {
    return this.store.get();
  }

  /** The same state, for `useStore`: the toolbar redraws on every change. */
  get(): MkflowToolbarState {
    return this.store.get();
  }

  subscribe(listener: (state: MkflowToolbarState) => void): () => void {
    return this.store.subscribe(listener);
  }

  /** The latest inputs of the toolbar; read whenever a click or an answer needs them. */
  setInputs(inputs: ToolbarInputs): void {
    this.inputs = inputs;
  }

  private set(patch: Partial<MkflowToolbarState>): void {
    if (this.disposed) return;
    this.store.set(patch);
  }

  private status(message: string, kind: StatusKind = 'info'): void {
    if (!this.disposed) this.inputs.onStatus(message, kind);
  }

  /** Everything the toolbar does when it is first shown. */
  start(): void {
    void this.loadLists();
    void this.refreshRunStatus();
    invoke('get_mkflow_config').then(
      (config) => {
        const mode = config?.record_mode;
        if (mode === 'trace' || mode === 'template') this.set({ recordMode: mode });
      },
      () => {},
    );
    invoke('mkflow_window_status').then(
      (answer) => {
        if (hasWindow(answer?.window)) this.set({ windowTarget: answer.window as PickedWindow });
      },
      () => {},
    );
    this.timer = setInterval(() => this.poll(), MKFLOW_POLL_MS);
    this.unlisten.push(
      subscribe('companion-mkflow-recording', (payload) => this.recordingChanged(payload?.active === true)),
      subscribe('companion-mkflow-done', (payload) => this.runEnded(payload)),
    );
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    for (const stop of this.unlisten.splice(0)) stop();
    this.store.clearListeners();
  }

  private poll(): void {
    const epoch = this.recordingEpoch;
    invoke('mkflow_record_status').then(
      (answer) => {
        if (epoch === this.recordingEpoch) this.recordingChanged(answer?.active === true);
      },
      () => {},
    );
    void this.refreshRunStatus();
  }

  async loadLists(): Promise<void> {
    try {
      const [list, collectionList] = await Promise.all([invoke('mkflow_list'), invoke('mkflow_collection_list')]);
      const flows = Array.isArray(list?.flows) ? list.flows : [];
      const collections = Array.isArray(collectionList?.collections) ? collectionList.collections : [];
      this.set({ flows, collections, selection: reconcileSelection(this.state.selection, flows, collections) });
    } catch (reason) {
      console.error('[mkflow] list failed:', reason);
    }
  }

  async refreshRunStatus(): Promise<void> {
    const epoch = this.runEpoch;
    let answer;
    try {
      answer = await invoke('mkflow_execute_status');
    } catch {
      return;
    }
    if (epoch !== this.runEpoch) return;
    const patch: Partial<MkflowToolbarState> = { runActive: answer?.running === true };
    const flow = text(answer?.flow);
    if (flow !== '' && this.state.selection === null) {
      const found = this.state.flows.find((f) => f.name === flow);
      patch.selection = found ? flowSelection(found) : null;
    }
    this.set(patch);
  }

  /** A new recording state from the poll or the daemon's push. */
  recordingChanged(active: boolean): void {
    const previous = this.state.lastRecordingActive;
    this.set({ lastRecordingActive: active, recordingActive: active });
    if (!previous || active) return;
    if (this.state.stopRequested) {
      // The record button reports the end it asked for itself.
      this.set({ stopRequested: false });
      return;
    }
    void this.loadLists();
    this.status('录制完成（已保存到 mkflow 列表）');
  }

  runEnded(payload: EventPayload<'companion-mkflow-done'>): void {
    this.runEpoch++;
    this.set({ runActive: false });
    const message = text(payload?.message).trim();
    if (payload?.ok !== true && message !== '') this.status(message, 'failure');
  }

  private blocked(): boolean {
    return this.state.toolbarWorking || this.inputs.disabled || this.state.runActive;
  }

  /** The target-window button: clears the target when one is set, else picks one. */
  async windowButton(): Promise<void> {
    if (this.blocked()) return;
    if (this.state.windowTarget !== null) {
      try {
        await invoke('mkflow_window_clear');
        this.set({ windowTarget: null });
        this.status('已清除窗口坐标系，恢复屏幕坐标');
      } catch (reason) {
        this.status(errorText(reason), 'failure');
      }
      return;
    }
    this.set({ toolbarWorking: true, windowPicking: true });
    this.status('请点击要作为录制坐标系的窗口…（Esc 取消）', 'waiting');
    try {
      const answer = await invoke('mkflow_window_pick');
      if (answer?.ok === true && hasWindow(answer.window)) {
        this.set({ windowTarget: answer.window });
        this.status(`已设置窗口坐标系：${windowFullName(answer.window)}，之后录制/执行以该窗口为准`);
      } else {
        // A pick the user cancelled is no failure; a timeout or an error is.
        this.status(pickFailureText(answer?.error), text(answer?.error) === 'cancelled' ? 'info' : 'failure');
      }
    } catch (reason) {
      this.status(errorText(reason), 'failure');
    } finally {
      this.set({ windowPicking: false, toolbarWorking: false });
    }
  }

  /** The record button: stops the recording under way, else starts one. */
  async recordButton(): Promise<void> {
    if (this.blocked()) return;
    this.set({ toolbarWorking: true });
    try {
      if (this.state.recordingActive) {
        this.set({ stopRequested: true });
        const answer = await invoke('mkflow_record_stop');
        this.recordingEpoch++;
        this.set({ lastRecordingActive: false, recordingActive: false });
        await this.loadLists();
        this.set({ stopRequested: false });
        const name = text(answer?.name);
        if (name !== '') {
          const found = this.state.flows.find((f) => f.name === name);
          this.set({ selection: found ? flowSelection(found) : { kind: 'flow', name, display_name: name, steps: 0 } });
          this.status(`录制完成：${name}`);
        }
      } else {
        const mode = this.state.recordMode;
        await invoke('mkflow_record_start', { name: recordingName(mode, this.now()), mode });
        this.recordingEpoch++;
        this.set({ lastRecordingActive: true, recordingActive: true });
        this.status(mode === 'trace' ? '正在录制轨迹（trace，连续回放）…' : '正在录制 mkflow…');
      }
    } catch (reason) {
      this.set({ stopRequested: false });
      this.status(errorText(reason), 'failure');
    } finally {
      this.set({ toolbarWorking: false });
    }
  }

  /** The run button: stops the run under way, else runs the selection. */
  async runButton(): Promise<void> {
    if (this.inputs.disabled) return;
    if (this.state.runActive) {
      try {
        await invoke('mkflow_cancel');
        this.status('正在终止 mkflow…');
      } catch (reason) {
        this.status(errorText(reason), 'failure');
      }
      return;
    }
    const selection = this.state.selection;
    if (selection === null || this.state.toolbarWorking) return;
    this.runEpoch++;
    this.set({ toolbarWorking: true, runActive: true });
    const typed = this.inputs.userText.trim();
    try {
      if (selection.kind === 'collection') {
        await invoke('mkflow_collection_run', {
          id: selection.id,
          text: typed !== '' ? typed : '请按顺序执行合集轨迹',
          mode: 'sequential',
        });
        this.status(`开始顺序执行合集：${selection.name}（纯物理回放）`);
      } else {
        await invoke('mkflow_execute', { flow: selection.name, text: typed });
        this.status(`开始执行 mkflow：${selection.name}`);
      }
    } catch (reason) {
      this.set({ runActive: false });
      this.status(errorText(reason), 'failure');
    } finally {
      // Polls sent while the start was under way may predate the run.
      this.runEpoch++;
      this.set({ toolbarWorking: false });
    }
  }

  toggleMenu(): void {
    this.set({ menuOpen: !this.state.menuOpen });
  }

  closeMenu(): void {
    if (this.state.menuOpen) this.set({ menuOpen: false });
  }

  choose(selection: MkflowSelection): void {
    this.set({ selection, menuOpen: false });
  }
}

// The macro-flow tab's model: the flow and collection lists, the record mode
// (with its unsaved-edit mark), flow packages and their deletion, the
// collection editor, and the edge models with the download loop. Its reload
// loads the lists, the record mode, the dual-machine card's records and the
// edge status, in this order. Everything lives here, outside the tab's
// components, so it survives tab switches.

import { errorText, invoke, openDialog } from '../shared/bridge/client';
import { askConfirm, showNotice } from '../shared/pageDialog';
import type { FlowCollection, FlowSummary } from '../shared/records';
import { serviceFailureText } from '../shared/serviceFailure';
import { Store } from '../shared/store';
import { DualMachineModel } from './dualMachineModel';
import type { ErrorLine } from './errorLine';
import { FormDraft } from './formDraft';
import type { DownloadProgress, EdgeModelStatus, EditingCollection } from './mkflowRules';
import {
  collectionExportDest,
  collectionKey,
  collectionToSave,
  describeCollectionFlow,
  editingCopyOf,
  downloadErrorText,
  edgeCheckVerdict,
  endsDownload,
  isDownloadActive,
  newEditingCollection,
  progressFromAnswer,
  toggleCollectionFlow,
} from './mkflowRules';
import type { TabModel } from './tabModel';

export type RecordMode = 'trace' | 'template';

export const DOWNLOAD_POLL_MS = 1500;
/** Consecutive "idle" answers after which the loop gives up: a download that never began. */
export const DOWNLOAD_IDLE_LIMIT = 10;
export const DOWNLOAD_NEVER_STARTED_TEXT = '下载未开始：15 秒内未收到下载进度，请稍后重试';

export interface MkflowTabState {
  flows: FlowSummary[];
  collections: FlowCollection[];
  /** The last edge-model status that arrived; none before the first. */
  edgeStatus: EdgeModelStatus | null;
  /** The edge card's issue list (also filled by its environment check). */
  edgeIssues: string[];
  /** The message of the user's last action on the edge card (download, check, enable). */
  edgeMessage: string;
  /** Whether the edge message reports a success. */
  edgeOk: boolean;
  /**
   * Whether the edge message is the verdict of the user's environment check.
   * A verdict speaks of a status, so every later read replaces it with what
   * that read says; the message of a download or an enable stays.
   */
  edgeVerdictShown: boolean;
  /**
   * Why the last status read failed; empty once a read succeeds. It stands
   * beside the edge message rather than in its place, so that a failed timed
   * read never takes away what the user was told about their own action.
   */
  edgeReadError: string;
  /**
   * Whether the last status read (timed or the user's check) failed. The
   * card's summary then says nothing is ready: the status it would speak of
   * is older than the failure shown beside it.
   */
  edgeReadFailed: boolean;
  flowsBusy: boolean;
  recordModeMessage: string;
  recordModeOk: boolean;
  collectionsBusy: boolean;
  collectionStatus: string;
  collectionOk: boolean;
  editing: EditingCollection | null;
  edgeBusy: boolean;
  downloading: boolean;
  progress: DownloadProgress;
}

export function initialMkflowTabState(): MkflowTabState {
  return {
    flows: [],
    collections: [],
    edgeStatus: null,
    edgeIssues: [],
    edgeMessage: '',
    edgeOk: false,
    edgeVerdictShown: false,
    edgeReadError: '',
    edgeReadFailed: false,
    flowsBusy: false,
    recordModeMessage: '',
    recordModeOk: false,
    collectionsBusy: false,
    collectionStatus: '',
    collectionOk: false,
    editing: null,
    edgeBusy: false,
    downloading: false,
    progress: { phase: 'idle' },
  };
}

function answerText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function pickedPath(chosen: string | string[] | null): string | null {
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof path === 'string' && path !== '' ? path : null;
}

function listOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export class MkflowTabModel implements TabModel {
  readonly state = new Store<MkflowTabState>(initialMkflowTabState());
  /** The record mode on screen; the stored one once loaded. */
  readonly recordMode = new FormDraft<RecordMode>('trace');
  /** The last card of the tab. */
  readonly dualMachine: DualMachineModel;

  constructor(
    readonly errorLine: ErrorLine,
    private readonly wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  ) {
    this.dualMachine = new DualMachineModel(errorLine);
  }

  /** The lists, the record mode, the dual-machine card and the edge status, in this order; never rejects. */
  async reload(): Promise<void> {
    await this.loadFlows();
    await this.loadCollections();
    await this.loadRecordMode();
    await this.dualMachine.reload();
    await this.loadEdgeModelStatus();
  }

  // --- flows -------------------------------------------------------------

  async loadFlows(): Promise<void> {
    try {
      const answer = await invoke('mkflow_list');
      this.state.set({ flows: listOf<FlowSummary>(answer?.flows) });
    } catch {
      this.state.set({ flows: [] });
    }
  }

  /** The stored record mode when it is one of the two; any other value, or a failure, changes nothing. */
  async loadRecordMode(): Promise<void> {
    try {
      const mode = (await invoke('get_mkflow_config'))?.record_mode;
      if (mode === 'trace' || mode === 'template') this.recordMode.loaded(mode);
    } catch {
      // The record mode stays as it is.
    }
  }

  chooseRecordMode(value: string): void {
    this.recordMode.edit(value === 'template' ? 'template' : 'trace');
  }

  async saveRecordMode(): Promise<void> {
    const mode: RecordMode = this.recordMode.form;
    this.state.set({ flowsBusy: true, recordModeMessage: '' });
    this.errorLine.clear();
    try {
      await invoke('save_mkflow_config', { recordMode: mode });
      this.recordMode.saved(mode);
      this.state.set({ recordModeMessage: '录制模式已保存，重新打开Zavad后生效', recordModeOk: true });
    } catch (reason) {
      this.state.set({ recordModeMessage: `保存失败：${errorText(reason)}`, recordModeOk: false });
    } finally {
      this.state.set({ flowsBusy: false });
    }
  }

  async importFlowPackage(): Promise<void> {
    this.state.set({ flowsBusy: true });
    this.errorLine.clear();
    try {
      const path = await this.choose({
        title: '导入 mkflow 包',
        multiple: false,
        filters: [{ name: 'Mkflow', extensions: ['zip'] }],
      });
      if (path === null) return;
      try {
        const answer = await invoke('mkflow_import_zip', { path });
        if (answer?.ok === true) {
          await showNotice(`已导入 mkflow：${answerText(answer.name)}`);
          await this.loadFlows();
        } else {
          const error = answerText(answer?.error);
          this.errorLine.set(error !== '' ? error : '导入失败');
        }
      } catch (reason) {
        this.errorLine.set(errorText(reason));
      }
    } finally {
      this.state.set({ flowsBusy: false });
    }
  }

  async deleteFlow(name: string, label: string): Promise<void> {
    if (!(await askConfirm(`确定删除 mkflow「${label}」？此操作不可恢复。`, { destructive: true }))) return;
    this.state.set({ flowsBusy: true });
    this.errorLine.clear();
    try {
      await invoke('mkflow_delete', { flow: name });
      await this.loadFlows();
    } catch (reason) {
      this.errorLine.set(errorText(reason));
    } finally {
      this.state.set({ flowsBusy: false });
    }
  }

  // --- collections -------------------------------------------------------

  async loadCollections(): Promise<void> {
    try {
      const answer = await invoke('mkflow_collection_list');
      this.state.set({ collections: listOf<FlowCollection>(answer?.collections) });
    } catch {
      this.state.set({ collections: [] });
    }
  }

  newCollection(): void {
    this.state.set({ editing: newEditingCollection() });
  }

  editCollection(collection: FlowCollection): void {
    this.state.set({ editing: editingCopyOf(collection) });
  }

  cancelEdit(): void {
    this.state.set({ editing: null });
  }

  editFields(fields: Partial<Pick<EditingCollection, 'name' | 'description'>>): void {
    const editing = this.state.get().editing;
    if (editing !== null) this.state.set({ editing: { ...editing, ...fields } });
  }

  toggleCollectionFlow(flow: string, ticked: boolean): void {
    const editing = this.state.get().editing;
    if (editing !== null) this.state.set({ editing: toggleCollectionFlow(editing, flow, ticked) });
  }

  describeFlow(flow: string, description: string): void {
    const editing = this.state.get().editing;
    if (editing !== null) this.state.set({ editing: describeCollectionFlow(editing, flow, description) });
  }

  async saveCollection(): Promise<void> {
    const editing = this.state.get().editing;
    if (editing === null) return;
    this.state.set({ collectionsBusy: true, collectionStatus: '' });
    this.errorLine.clear();
    try {
      await invoke('mkflow_collection_save', { collection: collectionToSave(editing) });
      this.state.set({ editing: null, collectionStatus: '合集已保存', collectionOk: true });
      await this.loadCollections();
    } catch (reason) {
      this.state.set({ collectionStatus: `保存失败：${errorText(reason)}`, collectionOk: false });
    } finally {
      this.state.set({ collectionsBusy: false });
    }
  }

  async deleteCollection(collection: FlowCollection): Promise<void> {
    if (!(await askConfirm(`确定删除合集「${collection.name}」？此操作不可恢复。`, { destructive: true }))) return;
    this.state.set({ collectionsBusy: true });
    this.errorLine.clear();
    try {
      await invoke('mkflow_collection_delete', { id: collectionKey(collection) });
      this.state.set({ collectionStatus: '合集已删除', collectionOk: true });
      await this.loadCollections();
    } catch (reason) {
      this.state.set({ collectionStatus: `删除失败：${errorText(reason)}`, collectionOk: false });
    } finally {
      this.state.set({ collectionsBusy: false });
    }
  }

  async importCollection(): Promise<void> {
    this.state.set({ collectionsBusy: true, collectionStatus: '' });
    this.errorLine.clear();
    try {
      const path = await this.choose({
        title: '导入轨迹合集',
        multiple: false,
        filters: [{ name: '轨迹合集', extensions: ['zip'] }],
      });
      if (path === null) return;
      try {
        const answer = await invoke('mkflow_collection_import', { path });
        if (answer?.ok === true) {
          this.state.set({ collectionStatus: `已导入合集：${answerText(answer.name)}`, collectionOk: true });
          await this.loadCollections();
        } else {
          const error = answerText(answer?.error);
          this.state.set({ collectionStatus: `导入失败：${error !== '' ? error : '未知错误'}`, collectionOk: false });
        }
      } catch (reason) {
        this.state.set({ collectionStatus: `导入失败：${errorText(reason)}`, collectionOk: false });
      }
    } finally {
      this.state.set({ collectionsBusy: false });
    }
  }

  async exportCollection(collection: FlowCollection): Promise<void> {
    this.state.set({ collectionsBusy: true, collectionStatus: '' });
    this.errorLine.clear();
    try {
      const folder = await this.choose({ title: '导出轨迹合集', directory: true, multiple: false });
      if (folder === null) return;
      const dest = collectionExportDest(folder, answerText(collection.name));
      try {
        const answer = await invoke('mkflow_collection_export', { id: collectionKey(collection), dest });
        if (answer?.ok === true) {
          this.state.set({ collectionStatus: `已导出合集：${answerText(answer.path)}`, collectionOk: true });
        } else {
          const error = answerText(answer?.error);
          this.state.set({ collectionStatus: `导出失败：${error !== '' ? error : '未知错误'}`, collectionOk: false });
        }
      } catch (reason) {
        this.state.set({ collectionStatus: `导出失败：${errorText(reason)}`, collectionOk: false });
      }
    } finally {
      this.state.set({ collectionsBusy: false });
    }
  }

  /** The dialog's choice; null when cancelled or when the dialog failed (logged). */
  private async choose(options: Parameters<typeof openDialog>[0]): Promise<string | null> {
    try {
      return pickedPath(await openDialog(options));
    } catch (reason) {
      console.error('[mkflow] dialog failed:', errorText(reason));
      return null;
    }
  }

  // --- edge models -------------------------------------------------------

  private setEdgeMessage(edgeMessage: string, edgeOk = false): void {
    this.state.set({ edgeMessage, edgeOk, edgeVerdictShown: false });
  }

  /** An action of the user begins: its message starts afresh (a status read's failure line is the reads' own). */
  private startEdgeAction(): void {
    this.state.set({ edgeBusy: true, edgeMessage: '', edgeOk: false, edgeVerdictShown: false });
  }

  /** A status answer as the card keeps it, with its issue list. */
  private takeEdgeStatus(answer: Record<string, unknown> | null | undefined): EdgeModelStatus {
    const issues = listOf<unknown>(answer?.issues).filter((x): x is string => typeof x === 'string');
    const status: EdgeModelStatus = {
      gguf_ready: answer?.gguf_ready === true,
      vision_ready: answer?.vision_ready === true,
      gguf_runtime: answer?.gguf_runtime === true,
      vision_runtime: answer?.vision_runtime === true,
      enabled: answer?.enabled === true,
      vision_optional: answer?.vision_optional === true,
      issues,
    };
    this.state.set({ edgeStatus: status, edgeIssues: issues, edgeReadError: '', edgeReadFailed: false });
    return status;
  }

  /** The user's sentence for a failed status read; the shell's own text goes to the console. */
  private readFailure(reason: unknown): string {
    const raw = errorText(reason);
    console.error('[mkflow] edge model status failed:', raw);
    return serviceFailureText(raw);
  }

  /**
   * Refreshes the edge-model status. A failure is told on its own line; the
   * next successful read takes that line away (the services may have been
   * restarting), while the message of the user's last download or enable
   * stays. A check's verdict follows the read: what a good read says, or
   * nothing beside a failed read's line.
   */
  async loadEdgeModelStatus(): Promise<void> {
    try {
      const status = this.takeEdgeStatus(await invoke('edge_models_status'));
      if (this.state.get().edgeVerdictShown) {
        const verdict = edgeCheckVerdict(status);
        this.state.set({ edgeMessage: verdict.text, edgeOk: verdict.ok });
      }
    } catch (reason) {
      this.state.set({ edgeReadError: `环境检查失败：${this.readFailure(reason)}`, edgeReadFailed: true });
      if (this.state.get().edgeVerdictShown) this.state.set({ edgeMessage: '', edgeOk: false });
    }
  }

  async downloadEdgeModels(): Promise<void> {
    this.startEdgeAction();
    try {
      await invoke('edge_models_download');
      this.state.set({ progress: { phase: 'downloading', message: '开始下载（可断点续传）' }, downloading: true });
      let idleAnswers = 0;
      for (;;) {
        await this.wait(DOWNLOAD_POLL_MS);
        const progress = progressFromAnswer(await invoke('edge_models_download_status'));
        this.state.set({ progress, downloading: isDownloadActive(progress) });
        if (endsDownload(progress)) {
          await this.loadEdgeModelStatus();
          // A download the daemon gave up on says why, rather than its panel just going away.
          if (progress.phase === 'error' || (progress.error ?? '') !== '') {
            this.setEdgeMessage(`下载失败：${downloadErrorText(progress)}`);
          }
          break;
        }
        idleAnswers = progress.phase === 'idle' ? idleAnswers + 1 : 0;
        if (idleAnswers >= DOWNLOAD_IDLE_LIMIT) {
          this.setEdgeMessage(DOWNLOAD_NEVER_STARTED_TEXT);
          break;
        }
      }
    } catch (reason) {
      this.setEdgeMessage(`下载失败：${errorText(reason)}`);
    } finally {
      this.state.set({ edgeBusy: false, downloading: false });
    }
  }

  /** The user's check: the lines and the verdict come from the one status it reads. */
  async probeEdgeEnvironment(): Promise<void> {
    this.startEdgeAction();
    try {
      const verdict = edgeCheckVerdict(this.takeEdgeStatus(await invoke('edge_models_status')));
      this.state.set({ edgeMessage: verdict.text, edgeOk: verdict.ok, edgeVerdictShown: true });
    } catch (reason) {
      this.state.set({
        edgeMessage: `检查失败：${this.readFailure(reason)}`,
        edgeOk: false,
        edgeVerdictShown: true,
        edgeReadFailed: true,
      });
    } finally {
      this.state.set({ edgeBusy: false });
    }
  }

  async enableEdgeModels(): Promise<void> {
    this.startEdgeAction();
    try {
      const answer = await invoke('edge_models_enable');
      if (answer?.ok === true) {
        this.setEdgeMessage('已启用边缘模型', true);
        await this.loadEdgeModelStatus();
      } else {
        const error = answerText(answer?.error);
        this.setEdgeMessage(`启用失败：${error !== '' ? error : '未知原因'}`);
      }
    } catch (reason) {
      this.setEdgeMessage(`启用失败：${errorText(reason)}`);
    } finally {
      this.state.set({ edgeBusy: false });
    }
  }
}

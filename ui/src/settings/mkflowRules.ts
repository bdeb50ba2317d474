// Pure rules of the macro-flow tab: the collection under edit and what its
// save sends, the export file name, the edge-model texts and the download
// progress line.

import type { CollectionFlowRef, EdgeModelStatus, FlowCollection, FlowSummary } from '../shared/records';
import { formatBytes } from './format';

/** What the edge-model card shows of `edge_models_status`, every flag made boolean. */
export type { EdgeModelStatus };

export const EMPTY_EDGE_STATUS: EdgeModelStatus = {
  gguf_ready: false,
  vision_ready: false,
  gguf_runtime: false,
  vision_runtime: false,
  enabled: false,
  vision_optional: false,
  issues: [],
};

/** The collection being edited; `id` is empty for a new one. Fields of the listed collection ride along unsent. */
export interface EditingCollection {
  id: string;
  name: string;
  description: string;
  flows: { flow: string; description: string }[];
}

/** What `mkflow_collection_save` receives as its `collection`. */
export interface CollectionToSave {
  id?: string;
  name: string;
  description: string;
  flows: { flow: string; description: string }[];
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function newEditingCollection(): EditingCollection {
  return { id: '', name: '', description: '', flows: [] };
}

/** A copy of a listed collection, entry by entry, so edits never touch the list on screen. */
export function editingCopyOf(collection: FlowCollection): EditingCollection {
  const refs: CollectionFlowRef[] = Array.isArray(collection.flows) ? collection.flows : [];
  return {
    id: text(collection.id),
    name: text(collection.name),
    description: text(collection.description),
    flows: refs.map((ref) => ({ flow: text(ref?.flow), description: text(ref?.description) })),
  };
}

/** Ticking appends the flow once at the end; unticking removes every entry for it. */
export function toggleCollectionFlow(editing: EditingCollection, flow: string, ticked: boolean): EditingCollection {
  if (ticked) {
    if (editing.flows.some((entry) => entry.flow === flow)) return editing;
    return { ...editing, flows: [...editing.flows, { flow, description: '' }] };
  }
  return { ...editing, flows: editing.flows.filter((entry) => entry.flow !== flow) };
}

export function describeCollectionFlow(editing: EditingCollection, flow: string, description: string): EditingCollection {
  return {
    ...editing,
    flows: editing.flows.map((entry) => (entry.flow === flow ? { ...entry, description } : entry)),
  };
}

/** The record the save sends: trimmed texts, blank flows left out, no `id` key for a new collection. */
export function collectionToSave(editing: EditingCollection): CollectionToSave {
  const record: CollectionToSave = {
    name: editing.name.trim(),
    description: editing.description.trim(),
    flows: editing.flows
      .filter((entry) => entry.flow.trim() !== '')
      .map((entry) => ({ flow: entry.flow.trim(), description: entry.description.trim() })),
  };
  return editing.id !== '' ? { id: editing.id, ...record } : record;
}

export function canSaveCollection(editing: EditingCollection): boolean {
  return editing.name.trim() !== '' && editing.flows.length > 0;
}

/** Flows a collection may hold: those recorded as traces (or of no stated mode), in list order. */
export function traceFlows(flows: FlowSummary[]): FlowSummary[] {
  return flows.filter((flow) => flow.mode === undefined || flow.mode === null || flow.mode === 'trace');
}

export function flowLabel(flow: FlowSummary): string {
  return typeof flow.display_name === 'string' && flow.display_name !== '' ? flow.display_name : flow.name;
}

/** The key a collection is deleted and exported by: its id, else its name. */
export function collectionKey(collection: FlowCollection): string {
  return text(collection.id) !== '' ? text(collection.id) : text(collection.name);
}

function isFileNameUnit(code: number): boolean {
  return (
    (code >= 0x30 && code <= 0x39) ||
    (code >= 0x41 && code <= 0x5a) ||
    (code >= 0x61 && code <= 0x7a) ||
    code === 0x5f ||
    code === 0x2d ||
    (code >= 0x4e00 && code <= 0x9fff)
  );
}

/** The package name of an export: one "_" per UTF-16 unit that is not kept, then the package suffix. */
export function collectionExportFileName(name: string): string {
  let out = '';
  for (let i = 0; i < name.length; i += 1) {
    const code = name.charCodeAt(i);
    out += isFileNameUnit(code) ? name[i] : '_';
  }
  return `${out}.mkflow-collection.zip`;
}

export function collectionExportDest(folder: string, name: string): string {
  return `${folder}/${collectionExportFileName(name)}`;
}

/** The lead of the edge-model card, which names the vision model or its stand-in. */
export function edgeLead(status: EdgeModelStatus): string {
  return (
    '「轨迹合集」与文档阅读的本地智能决策依赖 1.5B 文本模型（GGUF）做场景文字决策' +
    (status.vision_optional
      ? '；Windows 版视觉模型暂不支持，自动降级为 OCR + 1.5B 文本决策。'
      : '，4B 视觉模型（Qwen3-VL）识别屏幕画面。') +
    '模型不再内嵌在安装包里，首次使用需在下方下载并启用（约' +
    (status.vision_optional ? '1.1GB' : '4GB') +
    '）。'
  );
}

/** What the card's status section says above the lines: the issues, that all is ready, or nothing yet. */
export type EdgeVerdict = 'issues' | 'ready' | 'none';

/**
 * "Ready" is said only when a status has arrived that reports both models
 * (or the text model, where vision is optional) and their runtimes present
 * and lists no issue, and no read has failed since; before the first status
 * there is no verdict at all.
 */
export function edgeVerdict(status: EdgeModelStatus | null, issues: readonly string[], readFailed = false): EdgeVerdict {
  if (issues.length > 0) return 'issues';
  if (status === null || readFailed || status.issues.length > 0) return 'none';
  const vision = status.vision_optional || (status.vision_ready && status.vision_runtime);
  return status.gguf_ready && status.gguf_runtime && vision ? 'ready' : 'none';
}

export function edgeStatusLines(status: EdgeModelStatus): string[] {
  const visionRuntime = status.vision_runtime ? '可用' : status.vision_optional ? 'Windows 不适用' : '缺失';
  return [
    `1.5B 文本：${status.gguf_ready ? '已就绪' : '未下载'}（运行时 ${status.gguf_runtime ? '可用' : '缺失'}）`,
    `4B 视觉：${status.vision_ready ? '已就绪' : '未下载'}（运行时 ${visionRuntime}）`,
    `已启用：${status.enabled ? '是' : '否'}`,
  ];
}

/** What the user's environment check concludes from one status. */
export interface EdgeCheckVerdict {
  text: string;
  ok: boolean;
}

/**
 * The check's verdict, read from the same status the card's lines show:
 * the daemon's issues when it lists any, else what the lines show missing,
 * and "ready" only when both models (the text model alone where vision is
 * optional) and their runtimes are present and the models are enabled.
 */
export function edgeCheckVerdict(status: EdgeModelStatus): EdgeCheckVerdict {
  if (status.issues.length > 0) return { text: `检查完成：${status.issues.join('；')}`, ok: false };
  const missing: string[] = [];
  if (!status.gguf_ready) missing.push('1.5B 文本模型未下载');
  if (!status.gguf_runtime) missing.push('1.5B 文本运行时缺失');
  if (!status.vision_optional) {
    if (!status.vision_ready) missing.push('4B 视觉模型未下载');
    if (!status.vision_runtime) missing.push('4B 视觉运行时缺失');
  }
  if (!status.enabled) missing.push('边缘模型未启用');
  if (missing.length > 0) return { text: `检查完成：${missing.join('；')}`, ok: false };
  return { text: '检查完成：环境已就绪', ok: true };
}

export type DownloadPhase = 'idle' | 'downloading' | 'extracting' | 'done' | 'error';

export interface DownloadProgress {
  phase: string;
  total?: number;
  done?: number;
  percent?: number;
  message?: string;
  error?: string;
}

export function isDownloadActive(progress: DownloadProgress): boolean {
  return progress.phase === 'downloading' || progress.phase === 'extracting';
}

/** The progress as the tab keeps it; an absent phase counts as "idle". */
export function progressFromAnswer(answer: Record<string, unknown> | null | undefined): DownloadProgress {
  const number = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);
  const phase = answer?.phase;
  return {
    phase: typeof phase === 'string' && phase !== '' ? phase : 'idle',
    total: number(answer?.total),
    done: number(answer?.done),
    percent: number(answer?.percent),
    message: typeof answer?.message === 'string' ? answer.message : undefined,
    error: typeof answer?.error === 'string' ? answer.error : undefined,
  };
}

/** Whether a poll answer ends the download loop. */
export function endsDownload(progress: DownloadProgress): boolean {
  return progress.phase === 'done' || progress.phase === 'error' || (progress.error ?? '') !== '';
}

/** Why a download ended in failure: its `error`, else its message, else "未知错误". */
export function downloadErrorText(progress: DownloadProgress): string {
  if ((progress.error ?? '') !== '') return progress.error!;
  if ((progress.message ?? '') !== '') return progress.message!;
  return '未知错误';
}

/** The bar's filled width in percent, kept within the bar. */
export function progressPercent(progress: DownloadProgress): number {
  return Math.max(0, Math.min(100, progress.percent ?? 0));
}

/** The counts under the bar, or empty when the total is unknown. */
export function progressCounts(progress: DownloadProgress): string {
  if (progress.total === undefined || progress.total === 0) return '';
  return `${formatBytes(progress.done ?? 0)} / ${formatBytes(progress.total)}`;
}

export function progressMessage(progress: DownloadProgress): string {
  return progress.message !== undefined && progress.message !== '' ? progress.message : progress.phase;
}

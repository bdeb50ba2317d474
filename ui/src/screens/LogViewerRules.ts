// The text rules of the log viewer: step labels, what an agent-log entry
// shows, which workspace file it names, and how sizes and times read.

import type { AgentLogEntry } from '../shared/records';

export const AGENT_LOG_LIMIT = 300;
export const DETAIL_PREVIEW_CHARS = 160;

const STEP_LABELS: Record<string, string> = {
  started: '开始',
  plan: '规划',
  tool: '工具',
  tool_result: '结果',
  done: '完成',
  error: '错误',
  warn: '警告',
};

export function stepLabel(step: string): string {
  return Object.prototype.hasOwnProperty.call(STEP_LABELS, step) ? STEP_LABELS[step]! : step;
}

/** The first `count` characters (code points, so no surrogate pair is split). */
export function firstChars(text: string, count: number): string {
  const chars = Array.from(text);
  return chars.length <= count ? text : chars.slice(0, count).join('');
}

/** What an entry shows under its message: the detail cut at 160 characters, or nothing when it repeats the message. */
export function detailPreview(entry: AgentLogEntry): string | null {
  const detail = entry.detail;
  if (typeof detail !== 'string' || detail === entry.message) return null;
  return Array.from(detail).length > DETAIL_PREVIEW_CHARS ? `${firstChars(detail, DETAIL_PREVIEW_CHARS)}…` : detail;
}

/** The text an opened entry stands for: its detail when there is one, else its message. */
export function entryText(entry: AgentLogEntry): string {
  return typeof entry.detail === 'string' && entry.detail !== '' ? entry.detail : entry.message;
}

export function isDiffText(text: string): boolean {
  return text.includes('\n--- ') || text.includes('\n+++ ') || text.startsWith('--- ');
}

const FILE_VERB = /(?:读取|写入|新建)\s+([^\s（]+)/;
const WORKSPACE_TOOL_CALL = /workspace_\w+\s+\{"path":\s*"([^"]+)"/;

/** The workspace file an entry names, or null: a read/write/create in its text, else a workspace tool call in its message. */
export function pathFromEntry(entry: AgentLogEntry): string | null {
  const verb = FILE_VERB.exec(entryText(entry));
  if (verb) return verb[1]!;
  const call = WORKSPACE_TOOL_CALL.exec(entry.message);
  return call ? call[1]! : null;
}

/** A size in bytes as whole kilobytes, halves rounded up: "1 KB" for 512 bytes. */
export function sizeInKb(bytes: number): string {
  return `${Math.round(bytes / 1024)} KB`;
}

/** Local time of day, 24-hour clock, two digits each. */
export function timeOfDay(ts: number): string {
  const d = new Date(ts);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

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

/**
 * The first `count` characters (code points, so no surrogate pair is split),
 * and whether the text had more. Only the head is walked: a detail may hold
 * 64 KiB of a tool's result, and every new row cuts one.
 */
function headOf(text: string, count: number): { head: string; cut: boolean } {
  // No more UTF-16 units than `count` means no more code points either.
  if (text.length <= count) return { head: text, cut: false };
  let end = 0;
  let taken = 0;
  for (const char of text) {
    if (taken === count) return { head: text.slice(0, end), cut: true };
    end += char.length;
    taken += 1;
  }
  return { head: text, cut: false };
}

/** The first `count` characters (code points, so no surrogate pair is split). */
export function firstChars(text: string, count: number): string {
  return headOf(text, count).head;
}

/** What an entry shows under its message: the detail cut at 160 characters, or nothing when it repeats the message. */
export function detailPreview(entry: AgentLogEntry): string | null {
  const detail = entry.detail;
  if (typeof detail !== 'string' || detail === entry.message) return null;
  const { head, cut } = headOf(detail, DETAIL_PREVIEW_CHARS);
  return cut ? `${head}…` : detail;
}

/** Whether two entries show the same: every field alike. */
export function sameEntry(a: AgentLogEntry, b: AgentLogEntry): boolean {
  return (
    a.id === b.id &&
    a.ts === b.ts &&
    a.task_id === b.task_id &&
    a.step === b.step &&
    a.message === b.message &&
    a.tool === b.tool &&
    a.detail === b.detail
  );
}

/**
 * The list just read, with each entry that equals the one of its id already
 * shown replaced by that shown object, so the row of an unchanged entry sees
 * the same entry and is not drawn again; the shown list itself when nothing
 * changed at all, so the screen is not drawn again either.
 */
export function keepUnchanged(shown: readonly AgentLogEntry[], read: readonly AgentLogEntry[]): AgentLogEntry[] {
  const byId = new Map<string, AgentLogEntry>();
  for (const entry of shown) byId.set(entry.id, entry);
  let same = read.length === shown.length;
  const kept = read.map((entry, i) => {
    const before = byId.get(entry.id);
    const keep = before !== undefined && sameEntry(before, entry) ? before : entry;
    if (keep !== shown[i]) same = false;
    return keep;
  });
  return same ? (shown as AgentLogEntry[]) : kept;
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

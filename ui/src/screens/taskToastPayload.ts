// The task toast's content travels in its window's URL as the query parameter
// `task_toast`: the UTF-8 JSON of {title, body, ok}, base64url without padding.
// A toast must always show something, so every decoding failure gives the
// default payload.

import type { TaskToastPayload } from '../shared/records';

export const DEFAULT_TOAST_TITLE = 'Zavad · 任务完成';
export const DEFAULT_TOAST_BODY = '任务已完成。';

function defaultPayload(): TaskToastPayload {
  return { title: DEFAULT_TOAST_TITLE, body: DEFAULT_TOAST_BODY, ok: true };
}

function decodeParameter(encoded: string): unknown {
  let base64 = encoded.replace(/-/g, '+').replace(/_/g, '/');
  while (base64.length % 4 !== 0) base64 += '=';
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
  return JSON.parse(new TextDecoder('utf-8').decode(bytes));
}

function textOr(value: unknown, fallback: string): string {
  return value ? String(value) : fallback;
}

/** Decodes the payload from a URL query string such as `location.search`. */
export function readTaskToastPayload(search: string): TaskToastPayload {
  const encoded = new URLSearchParams(search).get('task_toast') ?? '';
  let decoded: unknown;
  try {
    decoded = decodeParameter(encoded);
  } catch {
    return defaultPayload();
  }
  if (decoded === null || decoded === undefined) return defaultPayload();
  const record = decoded as Record<string, unknown>;
  return {
    title: textOr(record.title, DEFAULT_TOAST_TITLE),
    body: textOr(record.body, DEFAULT_TOAST_BODY),
    ok: record.ok !== false,
  };
}

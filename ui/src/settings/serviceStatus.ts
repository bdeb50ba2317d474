// The rows of the service-status card, worked out from the shell's status
// record. Only the fields named here are read: the record also carries the
// socket token, which the screen never shows.

import type { ServicesStatus } from '../shared/records';

export const DEFAULT_SEARXNG_PORT = 18770;

export interface StatusRow {
  label: string;
  /** `ok` or `err` for a badge; null for a plain value. */
  badge: 'ok' | 'err' | null;
  value: string;
}

function searxngFields(value: unknown): { running: boolean; disabled: boolean; port: number } {
  const object = value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const port = typeof object.port === 'number' && Number.isFinite(object.port) ? object.port : DEFAULT_SEARXNG_PORT;
  return { running: object.running === true, disabled: object.disabled === true, port };
}

export function serviceStatusRows(status: ServicesStatus): StatusRow[] {
  const searxng = searxngFields(status.searxng);
  let searxngText = '未运行';
  if (searxng.disabled) searxngText = '已关闭';
  else if (searxng.running) searxngText = `运行中 · :${searxng.port}`;
  let ttsText = '已停止';
  if (status.tts_running) ttsText = status.tts_healthy ? '运行中' : '异常';
  return [
    { label: 'Edge TTS Proxy', badge: status.tts_healthy ? 'ok' : 'err', value: ttsText },
    { label: '后台 Daemon', badge: status.daemon_running ? 'ok' : 'err', value: status.daemon_running ? '运行中' : '已停止' },
    {
      label: 'Socket Bridge',
      badge: status.socket_running ? 'ok' : 'err',
      value: status.socket_running ? `${status.socket_host}:${status.socket_port}` : '未就绪',
    },
    { label: '内置元搜索 (SearXNG 兼容)', badge: searxng.running ? 'ok' : 'err', value: searxngText },
    { label: 'Python', badge: null, value: typeof status.mcp_python === 'string' ? status.mcp_python : '' },
  ];
}

import { describe, expect, it } from 'vitest';
import type { ServicesStatus } from '../shared/records';
import { serviceStatusRows } from './serviceStatus';
import { STATUS } from '../testing/settingsTestSupport';

function row(status: Partial<ServicesStatus>, label: string) {
  const found = serviceStatusRows({ ...STATUS, ...status }).find((r) => r.label === label);
  if (found === undefined) throw new Error(`no row ${label}`);
  return [found.badge, found.value];
}

describe('service status rows', () => {
  it('lists the five rows in order, the interpreter without a badge', () => {
    expect(serviceStatusRows(STATUS).map((r) => [r.label, r.badge, r.value])).toEqual([
      ['Edge TTS Proxy', 'ok', '运行中'],
      ['后台 Daemon', 'ok', '运行中'],
      ['Socket Bridge', 'ok', '127.0.0.1:18765'],
      ['内置元搜索 (SearXNG 兼容)', 'ok', '运行中 · :18770'],
      ['Python', null, '/opt/zova/python/bin/python3'],
    ]);
  });

  it.each<[string, Partial<ServicesStatus>, string, [string | null, string]]>([
    ['TTS stopped but healthy', { tts_running: false, tts_healthy: true }, 'Edge TTS Proxy', ['ok', '已停止']],
    ['TTS running, unhealthy', { tts_running: true, tts_healthy: false }, 'Edge TTS Proxy', ['err', '异常']],
    ['TTS stopped', { tts_running: false, tts_healthy: false }, 'Edge TTS Proxy', ['err', '已停止']],
    ['daemon stopped', { daemon_running: false }, '后台 Daemon', ['err', '已停止']],
    ['socket down', { socket_running: false }, 'Socket Bridge', ['err', '未就绪']],
    ['searxng absent', { searxng: null }, '内置元搜索 (SearXNG 兼容)', ['err', '未运行']],
    ['searxng not an object', { searxng: 'up' }, '内置元搜索 (SearXNG 兼容)', ['err', '未运行']],
    ['searxng without port', { searxng: { running: true } }, '内置元搜索 (SearXNG 兼容)', ['ok', '运行中 · :18770']],
    ['searxng own port', { searxng: { running: true, port: 9000 } }, '内置元搜索 (SearXNG 兼容)', ['ok', '运行中 · :9000']],
    ['searxng disabled', { searxng: { disabled: true } }, '内置元搜索 (SearXNG 兼容)', ['err', '已关闭']],
    [
      'searxng disabled yet running',
      { searxng: { disabled: true, running: true } },
      '内置元搜索 (SearXNG 兼容)',
      ['ok', '已关闭'],
    ],
  ])('%s', (_case, status, label, expected) => {
    expect(row(status, label)).toEqual(expected);
  });

  it('never shows the socket token', () => {
    const texts = serviceStatusRows(STATUS).map((r) => r.value).join(' ');
    expect(texts).not.toContain(STATUS.socket_token);
  });
});

import { describe, expect, it } from 'vitest';
import type { DisplayMode } from './modes';
import { displayModeOf, pillDetail, relayHint, statusHintOf } from './modes';

describe('relayHint', () => {
  it('shows the time left in hours, minutes or seconds', () => {
    const cases: [unknown, string][] = [
      [4000, '监听中 · 剩余 1h6m'],
      [7200, '监听中 · 剩余 2h'],
      [3600, '监听中 · 剩余 1h'],
      [125, '监听中 · 剩余 2m'],
      [60, '监听中 · 剩余 1m'],
      [45, '监听中 · 剩余 45s'],
      [0, 'Cursor 监听中'],
      [-3, 'Cursor 监听中'],
      [null, 'Cursor 监听中'],
      [undefined, 'Cursor 监听中'],
      ['90', 'Cursor 监听中'],
    ];
    for (const [seconds, want] of cases) expect(relayHint(seconds), String(seconds)).toBe(want);
  });
});

describe('the pill', () => {
  it('shows voice over a task, a task over the monitor, the monitor over rest', () => {
    const cases = [
      { mode: 'executing', speaking: true, listening: true, monitoring: true, want: 'speaking' },
      { mode: 'executing', speaking: false, listening: true, monitoring: true, want: 'listening' },
      { mode: 'waiting', speaking: false, listening: false, monitoring: true, want: 'waiting' },
      { mode: 'completed', speaking: false, listening: false, monitoring: true, want: 'monitoring' },
      { mode: 'conversation', speaking: false, listening: false, monitoring: false, want: 'conversation' },
    ] as const;
    for (const c of cases) expect(displayModeOf(c), JSON.stringify(c)).toBe(c.want);
  });

  it('hands the relay hint to the pill only while nothing else is going on', () => {
    const base = { mode: 'resting', speaking: false, holding: false, monitoring: true, monitorHint: '', taskHint: 'task' } as const;
    expect(statusHintOf(base)).toBe('Cursor 监听中');
    expect(statusHintOf({ ...base, monitorHint: '监听中 · 剩余 2m' })).toBe('监听中 · 剩余 2m');
    expect(statusHintOf({ ...base, mode: 'executing' })).toBe('task');
    expect(statusHintOf({ ...base, holding: true })).toBe('task');
    expect(statusHintOf({ ...base, monitoring: false })).toBe('task');
  });

  it('cuts the detail to 14 characters and shows it only for running tasks and the monitor', () => {
    const hint = '执行 mkflow: export_weekly_report';
    expect(Array.from(hint)).toHaveLength(31);
    expect(pillDetail('executing', hint)).toBe('执行 mkflow: exp…');
    expect(pillDetail('waiting', '十四个字十四个字十四个字十四')).toBe('十四个字十四个字十四个字十四');
    expect(pillDetail('monitoring', 'Cursor 监听中')).toBe('Cursor 监听中');
    expect(pillDetail('completed', hint)).toBeNull();
    expect(pillDetail('executing', '')).toBeNull();
  });
});

describe('the pill after a lost daemon connection', () => {
  it.each<[string, DisplayMode, boolean, string | null]>([
    ['keeps the hint under 休息', 'resting', true, 'Daemon 连接已断开'],
    ['keeps the hint under 对话', 'conversation', true, 'Daemon 连接已断开'],
    ['shows nothing under 休息 otherwise', 'resting', false, null],
    ['leaves 执行完成 as it is', 'completed', true, null],
  ])('%s', (_case, mode, lost, want) => {
    expect(pillDetail(mode, 'Daemon 连接已断开', lost)).toBe(want);
  });
});

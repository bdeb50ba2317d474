import { describe, expect, it } from 'vitest';
import { COMMAND_NAMES } from './commands';
import { EVENT_NAMES } from './events';

describe('command names', () => {
  it('are the 94 distinct snake_case names the shell matches', () => {
    expect(COMMAND_NAMES).toHaveLength(94);
    expect(new Set(COMMAND_NAMES).size).toBe(94);
    for (const name of COMMAND_NAMES) expect(name, name).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });

  // The shell matches by length first; a misspelt name here would usually land in an impossible length.
  it('have only the lengths the shell knows', () => {
    const byLength = new Map<number, number>();
    for (const name of COMMAND_NAMES) byLength.set(name.length, (byLength.get(name.length) ?? 0) + 1);
    const lengths = [...byLength.keys()];
    expect(Math.min(...lengths)).toBe(8);
    expect(Math.max(...lengths)).toBe(37);
    for (const missing of [10, 29, 30, 31, 32, 33, 34, 36]) expect(byLength.has(missing), String(missing)).toBe(false);
    expect(Math.max(...byLength.values())).toBe(11);
    expect(byLength.get(18)).toBe(11);
  });
});

describe('event names', () => {
  it('are kebab-case companion events or the own window events', () => {
    expect(new Set(EVENT_NAMES).size).toBe(EVENT_NAMES.length);
    for (const name of EVENT_NAMES) {
      expect(name, name).toMatch(/^(companion(-[a-z]+)+|window:(moved|focus-changed))$/);
    }
  });
});

// Every source file of the page, as text, keyed by its path relative to this folder.
const SOURCES = import.meta.glob<string>('../../**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });

describe('the injected page API', () => {
  it('is reached by the transport module alone', () => {
    const allowed = new Set(['./transport.ts', '../../testing/fakeBridge.ts']);
    const offenders = Object.entries(SOURCES)
      .filter(([path]) => !/\.test\.tsx?$/.test(path) && !allowed.has(path))
      .filter(([, text]) => text.includes('__RUZO__'))
      .map(([path]) => path);
    expect(Object.keys(SOURCES)).toContain('./transport.ts');
    expect(offenders).toEqual([]);
  });
});

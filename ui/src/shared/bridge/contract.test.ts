import { describe, expect, it } from 'vitest';
import { COMMAND_NAMES } from './commands';
import { EVENT_NAMES } from './events';

describe('command names', () => {
  it('are the 94 distinct snake_case names the shell matches', () => {
    expect(COMMAND_NAMES).toHaveLength(94);
    expect(new Set(COMMAND_NAMES).size).toBe(94);
    for (const name of COMMAND_NAMES) expect(name, name).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });

  // The shell matches a name exactly, byte for byte, and holds none longer than 40 characters;
  // the shell's own suite checks that its table and this list name the same commands.
  it('fit the longest name the shell matches', () => {
    for (const name of COMMAND_NAMES) expect(name.length, name).toBeLessThanOrEqual(40);
  });
});

describe('event names', () => {
  it('are kebab-case companion events or the own window events', () => {
    expect(new Set(EVENT_NAMES).size).toBe(EVENT_NAMES.length);
    for (const name of EVENT_NAMES) {
      expect(name, name).toMatch(/^(companion(-[a-z]+)+|window:(moved|focus-changed|frame-question))$/);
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

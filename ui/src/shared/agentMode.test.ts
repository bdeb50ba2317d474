import { describe, expect, it } from 'vitest';
import { isHarnessMode, normalizeAgentMode } from './agentMode';

describe('normalizeAgentMode', () => {
  it.each([
    ['codex', 'codex'],
    ['  codex \n', 'codex'],
    ['dsh', 'dsh'],
    ['', 'dsh'],
    ['   \t', 'dsh'],
    [undefined, 'dsh'],
    [null, 'dsh'],
    [7, 'dsh'],
    [' mcp ', 'mcp'],
    ['DSH', 'DSH'],
  ])('%j -> %j', (stored, expected) => {
    expect(normalizeAgentMode(stored)).toBe(expected);
  });
});

describe('isHarnessMode', () => {
  it.each([
    ['dsh', true],
    [' dsh ', true],
    ['', true],
    [undefined, true],
    ['DSH', false],
    ['Dsh', false],
    ['codex', false],
    ['mcp', false],
    ['cursor', false],
    ['dsh2', false],
  ])('%j -> %j', (mode, expected) => {
    expect(isHarnessMode(mode)).toBe(expected);
  });
});

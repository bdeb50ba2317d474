import { describe, expect, it } from 'vitest';
import type { ScreenId } from './routing';
import { documentLookForLabel, screenForLabel } from './routing';

describe('screenForLabel', () => {
  it('picks the screen by exact, case-sensitive label tests', () => {
    const cases: [string, ScreenId][] = [
      ['task-toast-1', 'task-toast'],
      ['task-toast-', 'task-toast'],
      ['task-toast-companion', 'task-toast'],
      ['companion', 'companion'],
      ['draw-overlay', 'draw-overlay'],
      ['entry', 'entry'],
      ['log-viewer', 'log-viewer'],
      ['capture-preview', 'capture-preview'],
      ['settings', 'settings'],
    ];
    for (const [label, screen] of cases) expect(screenForLabel(label), label).toBe(screen);
  });

  it('shows the settings for every label it does not know', () => {
    const unknown = ['Companion', 'ENTRY', ' entry', 'entry ', 'task-toast', 'Task-toast-1', 'main', '', 'dsh-web'];
    for (const label of unknown) expect(screenForLabel(label), JSON.stringify(label)).toBe('settings');
  });
});

describe('documentLookForLabel', () => {
  it('makes only the floating windows transparent', () => {
    const cases: [string, boolean, string | null, string | null][] = [
      ['companion', true, 'companion-html', null],
      ['draw-overlay', true, 'draw-overlay-html', 'draw-overlay-root'],
      ['task-toast-7', true, 'task-toast-html', 'task-toast-root'],
      ['task-toast-', true, 'task-toast-html', 'task-toast-root'],
      ['entry', false, null, null],
      ['settings', false, null, null],
      ['log-viewer', false, null, null],
      ['capture-preview', false, null, null],
      ['Companion', false, null, null],
    ];
    for (const [label, transparent, htmlClass, bodyClass] of cases) {
      expect(documentLookForLabel(label), label).toEqual({ transparent, htmlClass, bodyClass });
    }
  });
});

import { render } from 'preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import { mountWindowScreen } from './mountWindowScreen';

function freshDocument(): void {
  const root = document.getElementById('root');
  if (root !== null) render(null, root);
  document.documentElement.removeAttribute('class');
  document.documentElement.removeAttribute('style');
  document.body.removeAttribute('class');
  document.body.removeAttribute('style');
  document.body.innerHTML = '<div id="root"></div>';
}

beforeEach(freshDocument);
afterEach(() => {
  freshDocument();
  FakeBridge.uninstall();
});

describe('mountWindowScreen', () => {
  it('renders the screen of the window label into the root, with the document look it needs', () => {
    const cases: { label: string; testId: string; html: string; body: string; transparent: boolean }[] = [
      { label: 'task-toast-12', testId: 'task-toast', html: 'task-toast-html', body: 'task-toast-root', transparent: true },
      { label: 'companion', testId: 'companion', html: 'companion-html', body: '', transparent: true },
      { label: 'draw-overlay', testId: 'draw-overlay', html: 'draw-overlay-html', body: 'draw-overlay-root', transparent: true },
      { label: 'entry', testId: 'screen-entry', html: '', body: '', transparent: false },
      { label: 'log-viewer', testId: 'screen-log-viewer', html: '', body: '', transparent: false },
      { label: 'capture-preview', testId: 'screen-capture-preview', html: '', body: '', transparent: false },
      { label: 'settings', testId: 'screen-settings', html: '', body: '', transparent: false },
      { label: 'Companion', testId: 'screen-settings', html: '', body: '', transparent: false },
    ];
    for (const c of cases) {
      freshDocument();
      installFakeBridge({ label: c.label });
      mountWindowScreen();
      const root = document.getElementById('root');
      // The first marked element names the screen; built screens mark their parts too.
      expect(root?.querySelector('[data-testid]')?.getAttribute('data-testid'), c.label).toBe(c.testId);
      expect(document.documentElement.className, c.label).toBe(c.html);
      expect(document.body.className, c.label).toBe(c.body);
      const background = c.transparent ? 'transparent' : '';
      expect(document.documentElement.style.background, c.label).toBe(background);
      expect(document.body.style.background, c.label).toBe(background);
    }
  });

  it('ignores the URL: the capture-preview fragment in the settings window shows the settings', () => {
    window.history.replaceState(null, '', '/index.html#/capture-preview');
    installFakeBridge({ label: 'settings' });
    expect(mountWindowScreen()).toBe('settings');
    window.history.replaceState(null, '', '/');
  });

  it('renders nothing and changes nothing outside a window of the program', () => {
    expect(mountWindowScreen()).toBeNull();
    expect(document.getElementById('root')?.childNodes.length).toBe(0);
    expect(document.documentElement.className).toBe('');
  });
});

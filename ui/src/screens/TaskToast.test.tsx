import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TaskToast } from './TaskToast';

let root: HTMLElement;

function encode(value: unknown, pad = false): string {
  const bytes = new TextEncoder().encode(JSON.stringify(value));
  const base64 = btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_');
  return pad ? base64 : base64.replace(/=+$/, '');
}

function mount(search: string): HTMLElement {
  window.history.replaceState(null, '', `/index.html${search}`);
  act(() => render(<TaskToast />, root));
  return root.querySelector('.task-toast') as HTMLElement;
}

beforeEach(() => {
  vi.useFakeTimers();
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  window.history.replaceState(null, '', '/');
  vi.useRealTimers();
});

describe('TaskToast', () => {
  it('shows the payload with the look of its outcome', () => {
    const cases = [
      { search: '', title: 'Zavad · 任务完成', body: '任务已完成。', look: 'ok', icon: '✓' },
      { search: `?task_toast=${encode({ title: 'T', body: 'B', ok: false })}`, title: 'T', body: 'B', look: 'error', icon: '!' },
      { search: `?task_toast=${encode({ title: '', body: '正文', ok: 'false' })}`, title: 'Zavad · 任务完成', body: '正文', look: 'ok', icon: '✓' },
      { search: `?task_toast=${encode({ title: '标题', body: '', ok: null })}`, title: '标题', body: '任务已完成。', look: 'ok', icon: '✓' },
      { search: `?task_toast=${encode({ title: '填充', body: 'x', ok: false }, true)}`, title: '填充', body: 'x', look: 'error', icon: '!' },
      { search: '?task_toast=%%%', title: 'Zavad · 任务完成', body: '任务已完成。', look: 'ok', icon: '✓' },
    ];
    for (const c of cases) {
      const card = mount(c.search);
      expect(card.classList.contains(c.look), c.search).toBe(true);
      expect(card.querySelector('.task-toast-icon')?.textContent, c.search).toBe(c.icon);
      expect(card.querySelector('.task-toast-title')?.textContent, c.search).toBe(c.title);
      const body = card.querySelector('.task-toast-body');
      expect(body?.textContent, c.search).toBe(c.body);
      expect(body?.getAttribute('title'), c.search).toBe(c.body);
      act(() => render(null, root));
    }
  });

  it('renders markup in the body as text', () => {
    const card = mount(`?task_toast=${encode({ title: '<b>x</b>', body: '<img src=x onerror=alert(1)>', ok: true })}`);
    expect(card.querySelector('img')).toBeNull();
    expect(card.querySelector('.task-toast-body')?.textContent).toBe('<img src=x onerror=alert(1)>');
  });

  it('slides in after 30 ms and out at 6.5 s; the close button hides it at once', () => {
    const cases = [
      { close: false, at: [29, 30, 6499, 6500], visible: [false, true, true, false] },
      { close: true, at: [30, 31, 6500, 7000], visible: [true, false, false, false] },
    ];
    for (const c of cases) {
      const card = mount('');
      let elapsed = 0;
      c.at.forEach((ms, i) => {
        act(() => {
          vi.advanceTimersByTime(ms - elapsed);
        });
        elapsed = ms;
        if (c.close && ms === 31) {
          act(() => (root.querySelector('.task-toast-close') as HTMLButtonElement).click());
        }
        expect(card.classList.contains('visible'), `${c.close} at ${ms}`).toBe(c.visible[i]);
      });
      // The countdown keeps running from its first showing; it does not restart.
      expect(card.classList.contains('counting')).toBe(true);
      act(() => render(null, root));
    }
  });
});

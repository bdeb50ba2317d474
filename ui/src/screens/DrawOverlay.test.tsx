import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../testing/fakeBridge';
import { FakeBridge as Bridge, installFakeBridge } from '../testing/fakeBridge';
import { declarePointerEvents, pointerEvent } from '../testing/pointerEvents';
import { DrawOverlay } from './DrawOverlay';

let bridge: FakeBridge;
let root: HTMLElement;
let strokes: string[];

function pointer(type: string, x: number, y: number, button = 0): void {
  const event = pointerEvent(type, { x, y, button });
  act(() => {
    root.querySelector('canvas')?.dispatchEvent(event);
  });
}

beforeEach(async () => {
  declarePointerEvents();
  bridge = installFakeBridge({ label: 'draw-overlay' });
  strokes = [];
  let path: string[] = [];
  const ctx = {
    beginPath: () => (path = []),
    moveTo: (x: number, y: number) => path.push(`${x},${y}`),
    lineTo: (x: number, y: number) => path.push(`${x},${y}`),
    stroke: () => strokes.push(path.join(' ')),
    clearRect: () => strokes.push('clear'),
    setTransform: () => {},
  };
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ctx as never);
  root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(<DrawOverlay />, root));
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  strokes = [];
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  Bridge.uninstall();
});

describe('DrawOverlay', () => {
  it('draws segments as the pointer moves and keeps strokes of more than one point', () => {
    pointer('pointerdown', 5, 5);
    pointer('pointerup', 5, 5);
    pointer('pointerdown', 10, 10, 2);
    pointer('pointermove', 20, 20);
    pointer('pointerup', 20, 20);
    expect(strokes).toEqual([]);
    pointer('pointerdown', 10, 10);
    pointer('pointermove', 20, 15);
    pointer('pointermove', 30, 15);
    pointer('pointerup', 30, 15);
    expect(strokes).toEqual(['10,10 20,15', '20,15 30,15']);
    // A resize repaints the finished stroke whole, at the same positions.
    strokes = [];
    act(() => {
      window.dispatchEvent(new Event('resize'));
    });
    expect(strokes).toEqual(['clear', '10,10 20,15 30,15']);
  });

  it('erases everything on the clear event, also in the middle of a stroke', () => {
    pointer('pointerdown', 1, 1);
    pointer('pointermove', 2, 2);
    pointer('pointerup', 2, 2);
    pointer('pointerdown', 5, 5);
    pointer('pointermove', 6, 6);
    strokes = [];
    act(() => {
      bridge.emit('companion-draw-clear', null);
    });
    pointer('pointermove', 7, 7);
    pointer('pointerup', 7, 7);
    expect(strokes).toEqual(['clear']);
    strokes = [];
    act(() => {
      window.dispatchEvent(new Event('resize'));
    });
    expect(strokes).toEqual(['clear']);
  });

  it('asks the shell to hide the overlay on Escape only', async () => {
    bridge.answer('companion_draw_hide', null);
    for (const key of ['a', 'Enter', 'Escape']) {
      const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      window.dispatchEvent(event);
      expect(event.defaultPrevented, key).toBe(key === 'Escape');
    }
    expect(bridge.callsOf('companion_draw_hide')).toHaveLength(1);
    expect(root.querySelector('canvas')?.getAttribute('aria-label')).toBe('屏幕标注画板');
  });
});

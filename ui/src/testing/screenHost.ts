// A fresh element to render a screen into for each test, under fake timers,
// with the screen, the fake bridge and the timers taken down afterwards.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, vi } from 'vitest';
import { FakeBridge } from './fakeBridge';

export interface ScreenHost {
  /** The element of the running test. */
  readonly root: HTMLElement;
}

/** Registers the set-up and take-down of a screen host for every test of the file. */
export function screenHostWithFakeTimers(): ScreenHost {
  const host = { root: document.createElement('div') };
  beforeEach(() => {
    vi.useFakeTimers();
    host.root = document.createElement('div');
    document.body.appendChild(host.root);
  });
  afterEach(() => {
    act(() => render(null, host.root));
    host.root.remove();
    FakeBridge.uninstall();
    vi.useRealTimers();
  });
  return host;
}

/** Moves the fake clock on and lets every answer and redraw due by then happen. */
export function advance(ms: number): Promise<void> {
  return act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Lets the answers already due arrive. */
export function settle(): Promise<void> {
  return advance(0);
}

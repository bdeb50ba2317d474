import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../testing/fakeBridge';
import { installFakeBridge } from '../testing/fakeBridge';
import { screenHostWithFakeTimers, settle } from '../testing/screenHost';
import { CapturePreview } from './CapturePreview';

const host = screenHostWithFakeTimers();
let sent: { path: string; body: unknown }[];

const CONFIG = {
  capture: { backend: 'capture_card', device_index: 0, width: 1920, height: 1080, fps: 30, roi: [] },
  actuator: {
    backend: 'hid_net',
    hid_host: '192.168.1.50',
    hid_port: 8888,
    hid_serial_port: '/dev/tty.usbmodem12345',
    screen_width: 1920,
    screen_height: 1080,
  },
};

beforeEach(() => {
  sent = [];
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => setTimeout(() => callback(0), 16));
  vi.stubGlobal('cancelAnimationFrame', (handle: number) => clearTimeout(handle));
  let urls = 0;
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => `blob:${++urls}`, revokeObjectURL: () => undefined }));
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      const path = new URL(url).pathname;
      if (init?.method === 'POST') {
        sent.push({ path, body: JSON.parse(String(init.body)) });
        return new Response('{"ok":true}');
      }
      return new Response(new Blob(['png']), { status: 200 });
    }),
  );
  return () => vi.unstubAllGlobals();
});

async function mount(script: (bridge: FakeBridge) => void): Promise<void> {
  script(installFakeBridge({ label: 'capture-preview', services: { daemon: 18766, tts: 8896 } }));
  act(() => render(<CapturePreview />, host.root));
  await settle();
}

function q<T extends HTMLElement = HTMLElement>(testId: string): T {
  return host.root.querySelector<T>(`[data-testid="${testId}"]`)!;
}

/** A primary-button click at the image's centre, its box set to 800 x 450 at (80, 45). */
async function clickImageCentre(): Promise<void> {
  const image = q<HTMLImageElement>('capture-preview-img');
  image.getBoundingClientRect = () => ({ left: 80, top: 45, width: 800, height: 450 }) as DOMRect;
  await act(() => void image.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 480, clientY: 270, button: 0 })));
}

async function key(init: KeyboardEventInit): Promise<void> {
  await act(() => void window.dispatchEvent(new KeyboardEvent('keydown', init)));
}

describe('capture preview forwarding', () => {
  it('forwards a centre click, wheel turns and keys, with the modifier filter', async () => {
    await mount((b) => b.answer('get_dual_machine_config', CONFIG));
    expect(q('capture-preview-hint').textContent).toContain(' | 游戏机分辨率 1920x1080');
    await clickImageCentre();
    await act(() => void q('capture-preview-stage').dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: 100 })));
    await key({ key: 'Shift', shiftKey: true });
    await key({ key: 'A', shiftKey: true });
    await key({ key: 'c', ctrlKey: true });
    await key({ key: 'Meta', metaKey: true });
    await settle();
    expect(sent).toEqual([
      { path: '/automation/hid-click', body: { x: 960, y: 540, button: 'left' } },
      { path: '/automation/hid-scroll', body: { dx: 0, dy: -1 } },
      { path: '/automation/hid-key', body: { key: 'Shift' } },
      { path: '/automation/hid-key', body: { key: 'A' } },
    ]);
  });

  it('sends nothing while watching only, and the frames keep coming', async () => {
    await mount((b) => b.answer('get_dual_machine_config', CONFIG));
    await act(() => q<HTMLInputElement>('capture-preview-forward').click());
    expect(q('capture-preview-switch').textContent).toBe('仅观看');
    const before = q<HTMLImageElement>('capture-preview-img').src;
    await clickImageCentre();
    await act(() => void q('capture-preview-stage').dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: -1 })));
    await key({ key: 'a' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(sent).toEqual([]);
    expect(q<HTMLImageElement>('capture-preview-img').src).not.toBe(before);
  });

  it('sends nothing from the moment the switch turns off, before the screen has redrawn', async () => {
    await mount((b) => b.answer('get_dual_machine_config', CONFIG));
    const image = q<HTMLImageElement>('capture-preview-img');
    image.getBoundingClientRect = () => ({ left: 80, top: 45, width: 800, height: 450 }) as DOMRect;
    // One synchronous burst: the switch flips and input follows before any render or effect.
    await act(() => {
      q<HTMLInputElement>('capture-preview-forward').click();
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
      image.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 480, clientY: 270, button: 0 }));
      q('capture-preview-stage').dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: 1 }));
    });
    await settle();
    expect(q('capture-preview-switch').textContent).toBe('仅观看');
    expect(sent).toEqual([]);
  });

  it('shows the configuration failure and forwards no click without it, but still wheel turns', async () => {
    await mount((b) => b.fail('get_dual_machine_config', 'config unreadable'));
    expect(q('capture-preview-error').textContent).toBe('config unreadable');
    expect(q('capture-preview-hint').textContent).toBe('点击画面 = 游戏机鼠标点击 | 滚轮 = 游戏机滚轮 | 键盘按键 = 游戏机键盘');
    await clickImageCentre();
    await act(() => void q('capture-preview-stage').dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaX: 30 })));
    await settle();
    expect(sent).toEqual([{ path: '/automation/hid-scroll', body: { dx: 0, dy: 1 } }]);
  });
});

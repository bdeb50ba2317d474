// The capture preview: the controlled machine's screen as a stream of still
// frames from the daemon, their rate, and, while forwarding is on, the
// user's clicks, wheel turns and keys passed on to the controlled machine.

import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../shared/bridge/client';
import { daemonUrl, getBinary, postJson } from '../shared/localServices';
import type { DualMachineConfig } from '../shared/records';
import { FrameLoop, forwardedKey, mapClick, wheelDy } from './capturePreviewLogic';
import './CapturePreview.css';

/** Sends one input request; whatever becomes of it is of no interest to the screen. */
function forward(path: string, body: unknown): void {
  postJson(daemonUrl(path), body).catch(() => undefined);
}

export function CapturePreview() {
  const [config, setConfig] = useState<DualMachineConfig | null>(null);
  const [fps, setFps] = useState(0);
  const [errorLine, setErrorLine] = useState('');
  const [forwardInput, setForwardInput] = useState(true);
  // Read by the input handlers at event time: from the moment the switch
  // flips, nothing more is sent, even before the next render or effect runs.
  const forwarding = useRef(true);
  const setForwarding = (on: boolean): void => {
    forwarding.current = on;
    setForwardInput(on);
  };
  const [frameUrl, setFrameUrl] = useState<string | null>(null);
  const image = useRef<HTMLImageElement>(null);

  useEffect(() => {
    let gone = false;
    invoke('get_dual_machine_config').then(
      (answer) => {
        if (!gone) setConfig(answer);
      },
      (reason) => {
        if (!gone) setErrorLine(errorText(reason));
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    const loop = new FrameLoop({
      fetchFrame: () => getBinary(daemonUrl('/capture/preview')),
      createObjectURL: (blob) => URL.createObjectURL(blob),
      revokeObjectURL: (url) => URL.revokeObjectURL(url),
      requestAnimationFrame: (callback) => window.requestAnimationFrame(() => callback()),
      cancelAnimationFrame: (handle) => window.cancelAnimationFrame(handle),
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      clearTimeout: (handle) => clearTimeout(handle),
      now: () => performance.now(),
      showFrame: setFrameUrl,
      showRate: setFps,
    });
    loop.start();
    return () => loop.stop();
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      if (!forwarding.current) return;
      const key = forwardedKey(event);
      if (key !== null) forward('/automation/hid-key', { key });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const onClick = (event: MouseEvent): void => {
    if (!forwarding.current || config === null || event.button !== 0 || image.current === null) return;
    const rect = image.current.getBoundingClientRect();
    const point = mapClick(
      { left: rect.left, top: rect.top, width: rect.width, height: rect.height },
      event.clientX,
      event.clientY,
      config.actuator.screen_width,
      config.actuator.screen_height,
    );
    if (point !== null) forward('/automation/hid-click', { x: point.x, y: point.y, button: 'left' });
  };

  const onWheel = (event: WheelEvent): void => {
    if (!forwarding.current) return;
    forward('/automation/hid-scroll', { dx: 0, dy: wheelDy(event.deltaY) });
  };

  return (
    <div class="capture-preview-app" data-testid="screen-capture-preview">
      <div class="capture-preview-toolbar">
        <span class="capture-preview-title">采集卡画面 — 双机模式</span>
        <span class="capture-preview-fps" data-testid="capture-preview-fps">
          {fps} FPS
        </span>
        <label class="capture-preview-switch" data-testid="capture-preview-switch">
          <input
            type="checkbox"
            checked={forwardInput}
            data-testid="capture-preview-forward"
            onChange={(e) => setForwarding((e.currentTarget as HTMLInputElement).checked)}
          />
          <span class="capture-preview-pill" aria-hidden="true" />
          <span class="capture-preview-switch-text">{forwardInput ? '鼠标键盘转发中' : '仅观看'}</span>
        </label>
      </div>
      {errorLine !== '' && (
        <div class="dm-status err" data-testid="capture-preview-error">
          {errorLine}
        </div>
      )}
      <div class="capture-preview-stage" data-testid="capture-preview-stage" onWheel={onWheel}>
        {frameUrl !== null && (
          <img
            ref={image}
            class="capture-preview-img"
            src={frameUrl}
            alt="采集卡画面"
            draggable={false}
            data-testid="capture-preview-img"
            onClick={onClick}
          />
        )}
      </div>
      <div class="capture-preview-hint" data-testid="capture-preview-hint">
        点击画面 = 游戏机鼠标点击 | 滚轮 = 游戏机滚轮 | 键盘按键 = 游戏机键盘
        {config !== null && ` | 游戏机分辨率 ${config.actuator.screen_width}x${config.actuator.screen_height}`}
      </div>
    </div>
  );
}

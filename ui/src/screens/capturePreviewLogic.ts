// The capture preview's rules: where a click lands on the controlled
// machine's screen, which wheel and key events are forwarded, the frame
// rate, and the frame loop that fetches one frame at a time.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The controlled machine's pixel under a click on the picture, or null outside it. */
export function mapClick(
  box: Box,
  clientX: number,
  clientY: number,
  screenWidth: number,
  screenHeight: number,
): { x: number; y: number } | null {
  if (box.width <= 0 || box.height <= 0) return null;
  if (clientX < box.left || clientX > box.left + box.width) return null;
  if (clientY < box.top || clientY > box.top + box.height) return null;
  const fx = (clientX - box.left) / box.width;
  const fy = (clientY - box.top) / box.height;
  return { x: Math.round(fx * screenWidth), y: Math.round(fy * screenHeight) };
}

/** A wheel turned towards the user scrolls up (-1); anything else, sideways included, scrolls down (1). */
export function wheelDy(deltaY: number): -1 | 1 {
  return deltaY > 0 ? -1 : 1;
}

/** Keys held with Ctrl, Alt or Meta stay on this machine; Shift does not stop a key. */
export function forwardedKey(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'altKey' | 'metaKey'>): string | null {
  if (event.ctrlKey || event.altKey || event.metaKey) return null;
  return event.key;
}

/** Counts frames and gives the rate once at least a second has passed since the last update. */
export class FrameRate {
  private frames = 0;
  private since: number;

  constructor(now: number) {
    this.since = now;
  }

  /** Counts one frame; answers the new rate when it is due, else null. */
  frame(now: number): number | null {
    this.frames += 1;
    const elapsed = now - this.since;
    if (elapsed < 1000) return null;
    const rate = Math.round((this.frames * 1000) / elapsed);
    this.frames = 0;
    this.since = now;
    return rate;
  }
}

export const FRAME_PAUSE_MS = 33;

export interface FrameLoopDeps {
  fetchFrame(): Promise<Blob>;
  createObjectURL(blob: Blob): string;
  revokeObjectURL(url: string): void;
  requestAnimationFrame(callback: () => void): number;
  cancelAnimationFrame(handle: number): void;
  setTimeout(callback: () => void, ms: number): ReturnType<typeof setTimeout>;
  clearTimeout(handle: ReturnType<typeof setTimeout>): void;
  now(): number;
  showFrame(url: string): void;
  showRate(fps: number): void;
}

/**
 * Fetches frames one at a time: a round fetches and shows a frame, then
 * waits for the next display frame and 33 ms more before the next round.
 * Only the URL of the frame on display is kept alive. A failed round leaves
 * the last frame and rate as they were.
 */
export class FrameLoop {
  private stopped = false;
  private shownUrl: string | null = null;
  private animationHandle: number | null = null;
  private pauseHandle: ReturnType<typeof setTimeout> | null = null;
  private readonly rate: FrameRate;

  constructor(private readonly deps: FrameLoopDeps) {
    this.rate = new FrameRate(deps.now());
  }

  start(): void {
    void this.round();
  }

  stop(): void {
    this.stopped = true;
    if (this.animationHandle !== null) this.deps.cancelAnimationFrame(this.animationHandle);
    if (this.pauseHandle !== null) this.deps.clearTimeout(this.pauseHandle);
    this.animationHandle = null;
    this.pauseHandle = null;
    if (this.shownUrl !== null) this.deps.revokeObjectURL(this.shownUrl);
    this.shownUrl = null;
  }

  private async round(): Promise<void> {
    if (this.stopped) return;
    try {
      const blob = await this.deps.fetchFrame();
      if (this.stopped) return;
      const url = this.deps.createObjectURL(blob);
      if (this.shownUrl !== null) this.deps.revokeObjectURL(this.shownUrl);
      this.shownUrl = url;
      this.deps.showFrame(url);
      const fps = this.rate.frame(this.deps.now());
      if (fps !== null) this.deps.showRate(fps);
    } catch {
      // The last good frame stays on display and the rate keeps its value.
    }
    if (this.stopped) return;
    this.animationHandle = this.deps.requestAnimationFrame(() => {
      this.animationHandle = null;
      this.pauseHandle = this.deps.setTimeout(() => {
        this.pauseHandle = null;
        void this.round();
      }, FRAME_PAUSE_MS);
    });
  }
}

// The companion window's sizes and positions: the size rule, the expanded
// geometry, whether a stored position is still on a screen, and where a drag
// puts the window. Pure arithmetic; the hooks apply it to the window.

import type { Monitor } from '../shared/bridge/pageApi';

export const COMPANION_SIZE = {
  width: 252,
  idleHeight: 308,
  callHeight: 308,
  callErrorHeight: 348,
} as const;

export const AVATAR_BASE_WIDTH = 120;
/** The avatar's width to height. */
export const AVATAR_RATIO = 120 / 163;
const ON_SCREEN_SLACK = 64;

export const POSITION_STORAGE_KEY = 'ruzo-vuzuz.companion-position';

/**
 * The collapsed window's logical size. The call error line needs the taller
 * window whenever it shows, in a call or after a call failed to start: in the
 * shorter one it pushes the input bar out of sight.
 */
export function collapsedSize(callError: string): { width: number; height: number } {
  const height = callError !== '' ? COMPANION_SIZE.callErrorHeight : COMPANION_SIZE.idleHeight;
  return { width: COMPANION_SIZE.width, height };
}

export interface LogicalRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * Where the collapsed window goes when its height changes: its bottom edge
 * stays (so a window in the default corner grows upwards rather than off the
 * screen), and then the whole window is kept inside the work area.
 */
export function keepBottomEdge(window: LogicalRect, newHeight: number, area: LogicalRect): { x: number; y: number } {
  const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));
  const y = window.y + window.height - newHeight;
  return {
    x: clamp(window.x, area.x, area.x + area.width - window.width),
    y: clamp(y, area.y, area.y + area.height - newHeight),
  };
}

export interface ExpandedGeometry {
  width: number;
  height: number;
  /** The avatar's largest width in that window. */
  avatarMaxWidth: number;
}

/** The expanded window for a work area of w x h logical pixels: 80 % of its height, or of its width when narrower. */
export function expandedGeometry(w: number, h: number): ExpandedGeometry {
  let height = 0.8 * h;
  let width = height * AVATAR_RATIO;
  if (width > 0.8 * w) {
    width = 0.8 * w;
    height = width / AVATAR_RATIO;
  }
  const avatarMaxWidth = Math.floor(Math.min(Math.max(width - 32, 1), Math.max((height - 64) * AVATAR_RATIO, 1)));
  return { width, height, avatarMaxWidth };
}

export interface StoredPosition {
  x: number;
  y: number;
}

/** The stored position, when the text holds an object with two finite numbers; throws on text that is not JSON. */
export function parseStoredPosition(text: string): StoredPosition | null {
  const value: unknown = JSON.parse(text);
  if (value === null || typeof value !== 'object') return null;
  const { x, y } = value as { x?: unknown; y?: unknown };
  if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { x, y };
}

/** Whether a window of the collapsed size at this physical position overlaps a monitor enlarged by 64 px. */
export function isPositionOnScreen(x: number, y: number, monitors: readonly Monitor[]): boolean {
  if (monitors.length === 0) return true;
  const { width, idleHeight: height } = COMPANION_SIZE;
  return monitors.some(({ position, size }) => {
    return (
      x + width > position.x - ON_SCREEN_SLACK &&
      x < position.x + size.width + ON_SCREEN_SLACK &&
      y + height > position.y - ON_SCREEN_SLACK &&
      y < position.y + size.height + ON_SCREEN_SLACK
    );
  });
}

/** The pointer's offset from the window's corner, in logical pixels. */
export function dragOffsets(
  screenX: number,
  screenY: number,
  outer: { x: number; y: number },
  scale: number,
): { offsetX: number; offsetY: number } {
  return { offsetX: screenX - outer.x / scale, offsetY: screenY - outer.y / scale };
}

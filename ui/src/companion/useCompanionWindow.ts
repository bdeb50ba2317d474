// Size, expand and shrink, and the raise of the companion window. Every
// window operation may fail; the window then keeps its size or place.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { currentWindow, errorText, invoke, subscribe } from '../shared/bridge/client';
import { AVATAR_BASE_WIDTH, COMPANION_SIZE, collapsedSize, expandedGeometry, keepBottomEdge } from './placement';
import type { LogicalRect } from './placement';

interface SavedGeometry {
  width: number;
  height: number;
  x: number;
  y: number;
}

export interface CompanionWindowControls {
  expanded: boolean;
  avatarMaxWidth: number;
  toggleExpanded: () => Promise<void>;
  exitApp: () => void;
  hideCompanion: () => void;
}

export function useCompanionWindow(callError: string): CompanionWindowControls {
  const [expanded, setExpanded] = useState(false);
  const [avatarMaxWidth, setAvatarMaxWidth] = useState(AVATAR_BASE_WIDTH);
  const saved = useRef<SavedGeometry | null>(null);
  const toggling = useRef(false);
  // Size changes run one after another: each reads the window as the one before left it.
  const resizing = useRef<Promise<void>>(Promise.resolve());

  // The size rule: collapsed only, and the call error line needs more room.
  useEffect(() => {
    if (expanded) return;
    const size = collapsedSize(callError);
    resizing.current = resizing.current.then(() => resizeCollapsed(size.width, size.height)).catch(() => {});
  }, [callError !== '', expanded]);

  const expand = async (): Promise<void> => {
    const scale = await currentWindow.scaleFactor();
    const [size, position] = await Promise.all([currentWindow.outerSize(), currentWindow.outerPosition()]);
    saved.current = {
      width: size.width / scale,
      height: size.height / scale,
      x: position.x / scale,
      y: position.y / scale,
    };
    const monitor = await currentWindow.currentMonitor();
    if (monitor === null) return;
    const s = monitor.scaleFactor || 1;
    const area = {
      x: monitor.workArea.position.x / s,
      y: monitor.workArea.position.y / s,
      w: monitor.workArea.size.width / s,
      h: monitor.workArea.size.height / s,
    };
    const geometry = expandedGeometry(area.w, area.h);
    await currentWindow.setSize({ type: 'Logical', width: geometry.width, height: geometry.height });
    await currentWindow.setPosition({
      type: 'Logical',
      x: area.x + (area.w - geometry.width) / 2,
      y: area.y + (area.h - geometry.height) / 2,
    });
    setAvatarMaxWidth(geometry.avatarMaxWidth);
    setExpanded(true);
  };

  const shrink = async (): Promise<void> => {
    const geometry = saved.current;
    if (geometry !== null) {
      await currentWindow.setSize({ type: 'Logical', width: geometry.width, height: geometry.height });
      await currentWindow.setPosition({ type: 'Logical', x: geometry.x, y: geometry.y });
    } else {
      await currentWindow.setSize({ type: 'Logical', width: COMPANION_SIZE.width, height: COMPANION_SIZE.idleHeight });
    }
    saved.current = null;
    setAvatarMaxWidth(AVATAR_BASE_WIDTH);
    setExpanded(false);
  };

  const toggleExpanded = useCallback(async (): Promise<void> => {
    if (toggling.current) return;
    toggling.current = true;
    try {
      await (expanded ? shrink() : expand());
    } catch (reason) {
      // The window stays as it is; the button can be pressed again.
      console.warn('[companion] resize failed:', errorText(reason));
    } finally {
      toggling.current = false;
    }
  }, [expanded]);

  const exitApp = useCallback(() => {
    invoke('app_exit').catch(() => {});
  }, []);
  const hideCompanion = useCallback(() => {
    invoke('companion_hide').catch(() => {});
  }, []);

  useRaiseWhenLaunched();

  return { expanded, avatarMaxWidth, toggleExpanded, exitApp, hideCompanion };
}

/**
 * Gives the collapsed window a new height with its bottom edge where it was,
 * inside its monitor's work area; the move is stored like any other. Without
 * a monitor to measure against, only the size changes.
 */
async function resizeCollapsed(width: number, height: number): Promise<void> {
  const before = await readPlacement().catch(() => null);
  await currentWindow.setSize({ type: 'Logical', width, height });
  if (before === null || before.area === null || Math.round(before.window.height) === Math.round(height)) return;
  const next = keepBottomEdge({ ...before.window, width }, height, before.area);
  await currentWindow.setPosition({ type: 'Logical', x: next.x, y: next.y });
}

/** The window's outer rectangle and its monitor's work area (none without a monitor), in logical pixels. */
async function readPlacement(): Promise<{ window: LogicalRect; area: LogicalRect | null }> {
  const scale = (await currentWindow.scaleFactor()) || 1;
  const [outer, position, monitor] = await Promise.all([
    currentWindow.outerSize(),
    currentWindow.outerPosition(),
    currentWindow.currentMonitor(),
  ]);
  const window = { x: position.x / scale, y: position.y / scale, width: outer.width / scale, height: outer.height / scale };
  if (monitor === null) return { window, area: null };
  const s = monitor.scaleFactor || 1;
  const { position: at, size } = monitor.workArea;
  return { window, area: { x: at.x / s, y: at.y / s, width: size.width / s, height: size.height / s } };
}

/** Keeps the companion above other windows once the session has been launched: at start and on every focus. */
function useRaiseWhenLaunched(): void {
  useEffect(() => {
    let shown = true;
    const raiseIfLaunched = (): void => {
      invoke('is_companion_launched_cmd')
        .then((launched) => {
          if (launched === true && shown) return invoke('companion_raise');
          return null;
        })
        .catch(() => {});
    };
    raiseIfLaunched();
    const stop = subscribe('window:focus-changed', (focused) => {
      if (focused === true) raiseIfLaunched();
    });
    return () => {
      shown = false;
      stop();
    };
  }, []);
}

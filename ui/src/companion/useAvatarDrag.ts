// Dragging the companion by its avatar, and the one stored position that
// brings the window back where the user left it.

import { useEffect, useRef } from 'preact/hooks';
import { currentWindow, invoke, subscribe } from '../shared/bridge/client';
import { POSITION_STORAGE_KEY, dragOffsets, isPositionOnScreen, parseStoredPosition } from './placement';

interface Drag {
  pointerId: number;
  offsetX: number;
  offsetY: number;
  ready: boolean;
}

export interface AvatarDragHandlers {
  onPointerDown: (event: PointerEvent) => void;
  onPointerMove: (event: PointerEvent) => void;
  onPointerUp: (event: PointerEvent) => void;
  onPointerCancel: (event: PointerEvent) => void;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** Puts the window where it was last left, or has the shell place it when nothing usable is stored. */
export async function restorePosition(): Promise<void> {
  const stored = storage()?.getItem(POSITION_STORAGE_KEY) ?? null;
  if (stored === null) {
    await invoke('companion_reset_position');
    return;
  }
  // Text that is not JSON throws here and leaves the window where the shell put it.
  const position = parseStoredPosition(stored);
  if (position !== null && isPositionOnScreen(position.x, position.y, await monitorsOrNone())) {
    await currentWindow.setPosition({ type: 'Physical', x: position.x, y: position.y });
  } else {
    await invoke('companion_reset_position');
  }
}

async function monitorsOrNone() {
  try {
    return await currentWindow.availableMonitors();
  } catch {
    return [];
  }
}

export function useAvatarDrag(): AvatarDragHandlers {
  const drag = useRef<Drag | null>(null);

  useEffect(() => {
    restorePosition().catch(() => {});
    return subscribe('window:moved', (position) => {
      if (typeof position?.x !== 'number' || typeof position?.y !== 'number') return;
      try {
        storage()?.setItem(POSITION_STORAGE_KEY, JSON.stringify({ x: position.x, y: position.y }));
      } catch {
        // A full or refused storage only loses the memory of the place.
      }
    });
  }, []);

  const end = (event: PointerEvent): void => {
    if (drag.current === null || drag.current.pointerId !== event.pointerId) return;
    drag.current = null;
    try {
      (event.currentTarget as Element | null)?.releasePointerCapture?.(event.pointerId);
    } catch {
      // The capture may already be gone.
    }
  };

  return {
    onPointerDown: (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      event.stopPropagation();
      try {
        (event.currentTarget as Element | null)?.setPointerCapture?.(event.pointerId);
      } catch {
        // Without the capture the drag still follows moves over the avatar.
      }
      const current: Drag = { pointerId: event.pointerId, offsetX: 0, offsetY: 0, ready: false };
      drag.current = current;
      const { screenX, screenY } = event;
      Promise.all([currentWindow.scaleFactor(), currentWindow.outerPosition()]).then(
        ([scale, outer]) => {
          if (drag.current !== current) return;
          const offsets = dragOffsets(screenX, screenY, outer, scale || 1);
          drag.current = { ...current, ...offsets, ready: true };
        },
        () => {
          if (drag.current === current) drag.current = null;
        },
      );
    },
    onPointerMove: (event) => {
      const current = drag.current;
      if (current === null || current.pointerId !== event.pointerId || !current.ready) return;
      event.preventDefault();
      currentWindow
        .setPosition({ type: 'Logical', x: event.screenX - current.offsetX, y: event.screenY - current.offsetY })
        .catch(() => {});
    },
    onPointerUp: end,
    onPointerCancel: end,
  };
}

// The brush and the eraser of the drawing overlay. The shell shows and hides
// the overlay; the brush state follows what the shell confirmed.

import { useCallback, useRef, useState } from 'preact/hooks';
import { errorText, invoke, useEvent } from '../../shared/bridge/client';

export interface DrawTools {
  brushActive: boolean;
  toggleBrush: () => Promise<void>;
  clearDrawings: () => Promise<void>;
}

export function useDrawTools(): DrawTools {
  const [brushActive, setBrushActive] = useState(false);
  const activeRef = useRef(false);
  activeRef.current = brushActive;

  useEvent('companion-draw-exited', () => setBrushActive(false));

  const toggleBrush = useCallback(async () => {
    const next = !activeRef.current;
    try {
      await invoke(next ? 'companion_draw_show' : 'companion_draw_hide');
      // The companion stays above the overlay, so the brush stays reachable.
      await invoke('companion_raise');
      setBrushActive(next);
    } catch (reason) {
      console.error('[draw] toggle brush failed:', errorText(reason));
    }
  }, []);

  const clearDrawings = useCallback(async () => {
    try {
      await invoke('companion_draw_clear');
    } catch (reason) {
      console.error('[draw] clear failed:', errorText(reason));
    }
  }, []);

  return { brushActive, toggleBrush, clearDrawings };
}

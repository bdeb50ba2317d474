// The macro-flow toolbar's latest text, shown on the mode pill whatever the
// mode: the task hint alone reaches the pill only while a task runs, so a
// recording, a window pick or a refused start would otherwise say nothing.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { StatusKind } from './MkflowToolbarController';

/** How long a text that tells of a step done stays on the pill. */
export const NOTICE_MS = 5000;

export interface ToolbarNotice {
  text: string;
  kind: StatusKind;
}

export interface ToolbarNoticeControls {
  notice: ToolbarNotice | null;
  /** A new toolbar text replaces the one shown. */
  show: (text: string, kind: StatusKind) => void;
  /** The user acts on the toolbar again: a failure has been seen. */
  acted: () => void;
}

/**
 * A step done shows for NOTICE_MS; a wait for the user lasts until the next
 * text; a failure lasts until the next text or the next click on the toolbar.
 */
export function useToolbarNotice(): ToolbarNoticeControls {
  const [notice, setNotice] = useState<ToolbarNotice | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = (): void => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancel, []);

  const show = useCallback((text: string, kind: StatusKind) => {
    cancel();
    if (text.trim() === '') {
      setNotice(null);
      return;
    }
    setNotice({ text, kind });
    if (kind === 'info') {
      timer.current = setTimeout(() => {
        timer.current = null;
        setNotice(null);
      }, NOTICE_MS);
    }
  }, []);

  const acted = useCallback(() => {
    setNotice((current) => (current?.kind === 'failure' ? null : current));
  }, []);

  return { notice, show, acted };
}

// The card a task toast window shows: it slides in, counts down and slides
// out. The shell makes the window click-through and closes it afterwards.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { readTaskToastPayload } from './taskToastPayload';
import './TaskToast.css';

export const TOAST_SHOW_MS = 30;
export const TOAST_HIDE_MS = 6500;

export function TaskToast() {
  const payload = useMemo(() => readTaskToastPayload(window.location.search), []);
  const [visible, setVisible] = useState(false);
  // The countdown runs once from the first showing and stays empty after it.
  const [counting, setCounting] = useState(false);

  useEffect(() => {
    const show = setTimeout(() => {
      setVisible(true);
      setCounting(true);
    }, TOAST_SHOW_MS);
    const hide = setTimeout(() => setVisible(false), TOAST_HIDE_MS);
    return () => {
      clearTimeout(show);
      clearTimeout(hide);
    };
  }, []);

  const classes = ['task-toast', payload.ok ? 'ok' : 'error'];
  if (visible) classes.push('visible');
  if (counting) classes.push('counting');
  return (
    <div class={classes.join(' ')} role="status" data-testid="task-toast">
      <div class="task-toast-icon" aria-hidden="true">
        {payload.ok ? '✓' : '!'}
      </div>
      <div class="task-toast-content">
        <strong class="task-toast-title">{payload.title}</strong>
        <p class="task-toast-body" title={payload.body}>
          {payload.body}
        </p>
      </div>
      <button type="button" class="task-toast-close" aria-label="关闭提示" onClick={() => setVisible(false)}>
        ×
      </button>
      <div class="task-toast-progress" aria-hidden="true" />
    </div>
  );
}

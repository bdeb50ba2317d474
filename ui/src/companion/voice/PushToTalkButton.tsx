import { useEffect, useRef } from 'preact/hooks';
import styles from './VoiceControls.module.css';

export interface PushToTalkButtonProps {
  disabled: boolean;
  holding: boolean;
  onHoldChange: (holding: boolean) => void;
}

function isTextField(target: EventTarget | null): boolean {
  const tag = (target as Element | null)?.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA';
}

/** The talk button: held with the pointer or the Space key while speaking. */
export function PushToTalkButton({ disabled, holding, onHoldChange }: PushToTalkButtonProps) {
  const held = useRef(false);
  const latest = useRef({ disabled, onHoldChange });
  latest.current = { disabled, onHoldChange };

  const press = (): void => {
    if (latest.current.disabled || held.current) return;
    held.current = true;
    latest.current.onHoldChange(true);
  };
  const release = (): void => {
    if (!held.current) return;
    held.current = false;
    latest.current.onHoldChange(false);
  };

  // The screen may end the hold itself (a turn starts); the next press counts again.
  useEffect(() => {
    if (!holding) held.current = false;
  }, [holding]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent): void => {
      if (event.code !== 'Space' || event.repeat || latest.current.disabled || isTextField(event.target)) return;
      event.preventDefault();
      press();
    };
    const onKeyUp = (event: KeyboardEvent): void => {
      if (event.code !== 'Space') return;
      event.preventDefault();
      release();
    };
    // A disabled button gets no pointer events: a hold that outlives the
    // button's enabled state still ends when the pointer goes up anywhere.
    const onPointerUp = (): void => release();
    window.addEventListener('keydown', onKeyDown);
    window.addEventListener('keyup', onKeyUp);
    window.addEventListener('pointerup', onPointerUp);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
      window.removeEventListener('keyup', onKeyUp);
      window.removeEventListener('pointerup', onPointerUp);
      release();
    };
  }, []);

  const label = holding ? '松开结束' : '按住说话';
  return (
    <button
      type="button"
      class={`icon-btn mic-btn ${styles.mic}${holding ? ' active' : ''}`}
      disabled={disabled}
      aria-label={label}
      title={label}
      data-testid="push-to-talk"
      onPointerDown={(event) => {
        event.preventDefault();
        try {
          event.currentTarget.setPointerCapture(event.pointerId);
        } catch {
          // Capture is a convenience: the window's pointer-up still ends the hold.
        }
        press();
      }}
      onPointerUp={(event) => {
        event.preventDefault();
        release();
      }}
      onPointerCancel={release}
      onLostPointerCapture={release}
      onContextMenu={(event) => event.preventDefault()}
    >
      {/* A line drawing in the text colour: the colour emoji is dark on the dark button. */}
      <svg viewBox="0 0 24 24" width="15" height="15" aria-hidden="true">
        <g fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round">
          <rect x="9" y="3" width="6" height="11" rx="3" />
          <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6" />
        </g>
      </svg>
    </button>
  );
}

import styles from './VoiceControls.module.css';

export interface PhoneButtonProps {
  callActive: boolean;
  onClick: () => void;
}

/** Starts and ends the voice call; never disabled. */
export function PhoneButton({ callActive, onClick }: PhoneButtonProps) {
  const label = callActive ? '挂断' : '电话';
  return (
    <button
      type="button"
      class={`icon-btn phone-btn ${styles.phone}${callActive ? ' active' : ''}`}
      aria-label={label}
      title={label}
      data-testid="phone-button"
      onClick={onClick}
    >
      {callActive ? '✕' : '☎'}
    </button>
  );
}

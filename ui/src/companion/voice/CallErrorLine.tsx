import styles from './VoiceControls.module.css';

/** The call's error line; nothing when there is no error. */
export function CallErrorLine({ text }: { text: string }) {
  if (text === '') return null;
  return (
    <div class={`companion-call-error ${styles.callError}`} role="alert" data-testid="call-error">
      {text}
    </div>
  );
}

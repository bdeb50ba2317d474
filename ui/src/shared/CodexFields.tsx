// The three Codex settings of the setup record (CLI path, model, task
// timeout), shown by the entry screen and by the settings engine tab. The
// fields are controlled: they show the record's values at every drawing and
// hand each change back as a patch of the record.

import type { JSX } from 'preact';
import { DEFAULT_CODEX_TIMEOUT_SEC } from './agentMode';
import type { AgentSetupConfig } from './records';
import styles from './CodexFields.module.css';

export { DEFAULT_CODEX_TIMEOUT_SEC };

export type CodexSettings = Pick<AgentSetupConfig, 'codex_bin' | 'codex_model' | 'codex_timeout_sec'>;

/**
 * What the timeout field stores for its text: the number the text reads as,
 * or 1800 when that is 0 or no number. A negative or fractional value is kept
 * as typed: saving refuses it with a text the user gets to read.
 */
export function timeoutFromFieldText(text: string): number {
  const value = Number(text.trim());
  if (text.trim() === '' || !Number.isFinite(value) || value === 0) return DEFAULT_CODEX_TIMEOUT_SEC;
  return value;
}

export interface CodexFieldsProps {
  value: Partial<CodexSettings>;
  onChange: (patch: Partial<CodexSettings>) => void;
  /** Extra class of the field group, for the host screen's spacing. */
  class?: string;
}

export function CodexFields({ value, onChange, class: extraClass }: CodexFieldsProps) {
  const timeout = value.codex_timeout_sec ?? DEFAULT_CODEX_TIMEOUT_SEC;
  const onTimeout = (event: JSX.TargetedEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    // "-" or "1e" on their way to a number read as no number; storing 1800 then
    // would redraw the field under the user's fingers.
    if (input.validity?.badInput) return;
    onChange({ codex_timeout_sec: timeoutFromFieldText(input.value) });
  };
  return (
    <div class={extraClass ? `${styles.fields} ${extraClass}` : styles.fields}>
      <label class={styles.field}>
        <span class={styles.label}>Codex CLI 路径（可留空自动探测）</span>
        <input
          class={styles.input}
          type="text"
          spellcheck={false}
          autocomplete="off"
          placeholder="/Applications/ChatGPT.app/Contents/Resources/codex"
          value={value.codex_bin ?? ''}
          onInput={(e) => onChange({ codex_bin: e.currentTarget.value })}
          data-testid="codex-bin"
        />
      </label>
      <label class={styles.field}>
        <span class={styles.label}>Codex 模型（可留空使用默认值）</span>
        <input
          class={styles.input}
          type="text"
          spellcheck={false}
          autocomplete="off"
          placeholder="使用 Codex 默认模型"
          value={value.codex_model ?? ''}
          onInput={(e) => onChange({ codex_model: e.currentTarget.value })}
          data-testid="codex-model"
        />
      </label>
      <label class={styles.field}>
        <span class={styles.label}>任务超时（秒）</span>
        <input
          class={styles.input}
          type="number"
          min={1}
          value={String(timeout)}
          onInput={onTimeout}
          data-testid="codex-timeout"
        />
      </label>
    </div>
  );
}

// The assistant's execution engine as the setup record names it. The entry
// screen and the settings share these rules so that both show the same card
// for a stored mode, whatever blanks or unknown values the file holds.

/** The DeepSeek Harness engine; every other mode runs on Codex. */
export const HARNESS_MODE = 'dsh';

/** The stored mode trimmed of surrounding white space; "dsh" when it is missing or blank. */
export function normalizeAgentMode(mode: unknown): string {
  const text = typeof mode === 'string' ? mode.trim() : '';
  return text === '' ? HARNESS_MODE : text;
}

/** Whether a mode selects DeepSeek Harness (exactly "dsh" once normalised, case-sensitive). */
export function isHarnessMode(mode: unknown): boolean {
  return normalizeAgentMode(mode) === HARNESS_MODE;
}

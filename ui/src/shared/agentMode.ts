// The assistant's execution engine as the setup record names it, and the
// record a save sends. The entry screen and the settings share these rules so
// that both show the same card for a stored mode, whatever blanks or unknown
// values the file holds, and both save the same way.

import type { AgentSetupConfig } from './records';

export const DEFAULT_CODEX_TIMEOUT_SEC = 1800;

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

/** The record a save sends: the screen's values, image input always on, setup not yet completed. */
export function setupRecordToSave(record: AgentSetupConfig): AgentSetupConfig {
  return {
    setup_completed: false,
    agent_mode: record.agent_mode,
    llm_base_url: record.llm_base_url,
    llm_api_key: record.llm_api_key,
    llm_model: record.llm_model,
    llm_vision: true,
    codex_bin: record.codex_bin ?? '',
    codex_model: record.codex_model ?? '',
    codex_timeout_sec: record.codex_timeout_sec ?? DEFAULT_CODEX_TIMEOUT_SEC,
  };
}

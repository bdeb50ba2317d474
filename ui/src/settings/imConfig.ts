// Pure helpers of the instant-messaging tab.

import type { ImConfig, JsonValue } from '../shared/records';

export const IM_PLATFORMS = ['telegram', 'lark', 'dingtalk', 'whatsapp'] as const;
export type ImPlatform = (typeof IM_PLATFORMS)[number];

/** The allowed chat ids as the field shows them: joined by commas, no blanks. */
export function formatChatIds(ids: readonly JsonValue[] | null | undefined): string {
  if (!Array.isArray(ids)) return '';
  return ids.map((id) => String(id)).join(',');
}

/** What a typed chat-id text stands for: the ids it lists and the pieces that are no chat id. */
export interface ChatIdsReading {
  ids: number[];
  /** Pieces, trimmed, that are no chat id; a save or a check is refused while there are any. */
  invalid: string[];
}

// A chat id is a whole number written out in decimal digits, with a minus
// sign for groups and channels. Anything else that JavaScript would still
// read as a number ("0x1A", "1e3", "1.5") is a different number from the one
// the user meant to type.
const CHAT_ID_PATTERN = /^-?[0-9]+$/;

/** The id a trimmed piece stands for, or null when it is no chat id. */
function chatIdOf(piece: string): number | null {
  if (!CHAT_ID_PATTERN.test(piece)) return null;
  const value = Number(piece);
  // Past the safe range a double no longer holds every integer: the digits
  // stored would not be the digits typed.
  return Number.isSafeInteger(value) ? value : null;
}

/**
 * Reads the text of the allowed chat-id field: every comma-separated piece,
 * trimmed, read as a chat id. Empty pieces (a trailing comma, two commas in a
 * row) are skipped rather than read as 0, and a piece that is no chat id is
 * reported instead of dropped, so that what is saved is what was typed.
 */
export function readChatIds(text: string): ChatIdsReading {
  const ids: number[] = [];
  const invalid: string[] = [];
  for (const raw of text.split(',')) {
    const piece = raw.trim();
    if (piece === '') continue;
    const id = chatIdOf(piece);
    if (id !== null) ids.push(id);
    else invalid.push(piece);
  }
  return { ids, invalid };
}

/**
 * The reason a save or a check is refused for pieces that are no chat id: it
 * names them and says what a chat id is, since "1.5" or a number too large
 * to keep are numbers all the same.
 */
export function invalidChatIdsText(invalid: readonly string[]): string {
  return `「${invalid.join('」「')}」不是有效的会话 ID（整数，可带负号）`;
}

/** The one platform object a check sends: the edited values, unsaved ones included. */
export function platformObject(form: ImConfig, platform: ImPlatform): ImConfig[ImPlatform] {
  return form[platform];
}

/** Whether a Lark section uses webhook delivery (the only mode with a callback and a verification token). */
export function isLarkWebhook(connectionMode: unknown): boolean {
  return connectionMode === 'webhook';
}

/** The option the connection selection shows: an empty stored mode shows WebSocket. */
export function larkModeShown(connectionMode: unknown): string {
  return typeof connectionMode === 'string' && connectionMode !== '' ? connectionMode : 'websocket';
}

/** The status line after a check answered with JSON. */
/** Whether the daemon's check answer reports the platform's settings as working. */
export function checkSucceeded(answer: unknown): boolean {
  return answer !== null && typeof answer === 'object' && (answer as Record<string, unknown>).ok === true;
}

export function checkResultText(answer: unknown): string {
  const object = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  if (object.ok === true) {
    return `✅ ${typeof object.message === 'string' ? object.message : '配置验证通过'}`;
  }
  return `❌ ${typeof object.error === 'string' ? object.error : '配置验证失败'}`;
}

// Pure helpers of the instant-messaging tab.

import type { ImConfig, JsonValue } from '../shared/records';

export const IM_PLATFORMS = ['telegram', 'lark', 'dingtalk', 'whatsapp'] as const;
export type ImPlatform = (typeof IM_PLATFORMS)[number];

/** The allowed chat ids as the field shows them: joined by commas, no blanks. */
export function formatChatIds(ids: readonly JsonValue[] | null | undefined): string {
  if (!Array.isArray(ids)) return '';
  return ids.map((id) => String(id)).join(',');
}

/**
 * The list a typed text stands for: blank gives no ids; otherwise every
 * comma-separated piece read as a number (an empty piece as 0), pieces that
 * are no finite number dropped.
 */
export function parseChatIds(text: string): number[] {
  if (text.trim() === '') return [];
  return text
    .split(',')
    .map((piece) => Number(piece.trim()))
    .filter((value) => Number.isFinite(value));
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

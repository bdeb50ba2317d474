// The companion's task modes as the mode pill and the avatar show them.

export type StoredMode = 'resting' | 'waiting' | 'executing' | 'completed' | 'conversation';
export type DisplayMode = StoredMode | 'listening' | 'speaking' | 'monitoring';

export const MODE_LABELS: Record<DisplayMode, string> = {
  resting: '休息',
  waiting: '等待',
  executing: '执行中',
  completed: '执行完成',
  conversation: '对话',
  listening: '聆听',
  speaking: '播报',
  monitoring: '监听中',
};

export const MODE_PILL_CLASSES: Record<DisplayMode, string | null> = {
  resting: null,
  waiting: 'is-busy',
  executing: 'is-busy',
  completed: 'is-completed',
  conversation: null,
  listening: 'is-voice',
  speaking: 'is-voice',
  monitoring: 'is-monitoring',
};

export function isBusy(mode: StoredMode): boolean {
  return mode === 'waiting' || mode === 'executing';
}

export interface DisplayInputs {
  mode: StoredMode;
  speaking: boolean;
  listening: boolean;
  monitoring: boolean;
}

/** Voice first, then a running task, then the relay monitor, then the stored mode. */
export function displayModeOf({ mode, speaking, listening, monitoring }: DisplayInputs): DisplayMode {
  if (speaking) return 'speaking';
  if (listening) return 'listening';
  if (isBusy(mode)) return mode;
  if (monitoring) return 'monitoring';
  return mode;
}

export const MONITOR_DEFAULT_HINT = 'Cursor 监听中';

export interface HintInputs {
  mode: StoredMode;
  speaking: boolean;
  holding: boolean;
  monitoring: boolean;
  monitorHint: string;
  taskHint: string;
}

/** The detail text handed to the pill. */
export function statusHintOf(inputs: HintInputs): string {
  if (inputs.monitoring && !isBusy(inputs.mode) && !inputs.speaking && !inputs.holding) {
    return inputs.monitorHint || MONITOR_DEFAULT_HINT;
  }
  return inputs.taskHint;
}

const PILL_HINT_CHARS = 14;

/** A text as the pill shows it: its first 14 characters and "…" when longer. */
export function cutForPill(hint: string): string {
  const chars = Array.from(hint);
  return chars.length > PILL_HINT_CHARS ? `${chars.slice(0, PILL_HINT_CHARS).join('')}…` : hint;
}

/**
 * The pill's detail: the hint, cut, while a task runs or the relay is
 * watched; after a task that the lost daemon connection ended, its hint
 * stays under 休息 or 对话 to say why the task stopped.
 */
export function pillDetail(displayMode: DisplayMode, hint: string, connectionLost = false): string | null {
  const running = displayMode === 'waiting' || displayMode === 'executing' || displayMode === 'monitoring';
  const lost = connectionLost && (displayMode === 'resting' || displayMode === 'conversation');
  if (!running && !lost) return null;
  if (hint === '') return null;
  return cutForPill(hint);
}

export const SERVICES_RESTARTING_HINT = '服务正在重启…';

/**
 * The pill's detail while the program restarts the services: said whenever
 * no task runs, over an older toolbar text, since until the services are
 * back nothing sent to them is answered.
 */
export function restartDetail(displayMode: DisplayMode, restarting: boolean): string | null {
  if (!restarting || displayMode === 'waiting' || displayMode === 'executing') return null;
  return SERVICES_RESTARTING_HINT;
}

/** The relay monitor's hint for a number of seconds left. */
export function relayHint(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return MONITOR_DEFAULT_HINT;
  if (seconds >= 3600) {
    const hours = Math.floor(seconds / 3600);
    const minutes = Math.floor((seconds % 3600) / 60);
    return minutes === 0 ? `监听中 · 剩余 ${hours}h` : `监听中 · 剩余 ${hours}h${minutes}m`;
  }
  if (seconds >= 60) return `监听中 · 剩余 ${Math.floor(seconds / 60)}m`;
  return `监听中 · 剩余 ${seconds}s`;
}

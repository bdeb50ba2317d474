// Small text helpers the settings tabs share.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** A byte count for people: whole numbers below a megabyte, one decimal from there on. */
export function formatBytes(count: number | null | undefined): string {
  if (count === null || count === undefined || !Number.isFinite(count) || count <= 0) return '0 B';
  const index = Math.max(0, Math.min(4, Math.floor(Math.log(count) / Math.log(1024))));
  const scaled = count / 1024 ** index;
  const digits = index >= 2 ? 1 : 0;
  return `${roundHalfUp(scaled, digits).toFixed(digits)} ${BYTE_UNITS[index]}`;
}

function roundHalfUp(value: number, digits: number): number {
  const factor = 10 ** digits;
  // The small nudge keeps values such as 1.45 (stored as 1.4499...) rounding up.
  return Math.floor(value * factor + 0.5 + 1e-9) / factor;
}

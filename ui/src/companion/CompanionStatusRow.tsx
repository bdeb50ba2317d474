// The top row: minimise, close, the mode pill and the expand button.

import type { DisplayMode } from './modes';
import { MODE_LABELS, MODE_PILL_CLASSES, cutForPill, pillDetail, restartDetail } from './modes';
import type { ToolbarNotice } from './useToolbarNotice';
import './CompanionStatusRow.css';

export interface CompanionStatusRowProps {
  displayMode: DisplayMode;
  statusHint: string;
  /** The last task ended because the daemon's connection was lost: its hint stays, as a failure. */
  connectionLost: boolean;
  /** The program is restarting the background services. */
  servicesRestarting: boolean;
  /** The macro-flow toolbar's latest text, shown in place of the hint whatever the mode. */
  notice: ToolbarNotice | null;
  expanded: boolean;
  onMinimise: () => void;
  onClose: () => void;
  onToggleExpanded: () => void;
}

const LINE = { fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round' } as const;

function ChromeButton(props: {
  label: string;
  title: string;
  close?: boolean;
  testId?: string;
  path: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      class={props.close ? 'companion-chrome-btn companion-chrome-btn-close' : 'companion-chrome-btn'}
      aria-label={props.label}
      title={props.title}
      data-testid={props.testId}
      onClick={props.onClick}
    >
      <svg viewBox="0 0 12 12" width="10" height="10" aria-hidden="true">
        <path {...LINE} d={props.path} />
      </svg>
    </button>
  );
}

export function CompanionStatusRow(props: CompanionStatusRowProps) {
  const { displayMode, statusHint, expanded } = props;
  const pillClass = MODE_PILL_CLASSES[displayMode];
  const restart = restartDetail(displayMode, props.servicesRestarting);
  const notice = restart === null ? props.notice : null;
  const detail =
    restart ?? (notice !== null ? cutForPill(notice.text) : pillDetail(displayMode, statusHint, props.connectionLost));
  const failed =
    restart !== null
      ? false
      : notice !== null
        ? notice.kind === 'failure'
        : props.connectionLost && (displayMode === 'resting' || displayMode === 'conversation');
  const expandLabel = expanded ? '缩小' : '放大';
  return (
    <div class="companion-status-row">
      <ChromeButton label="最小化" title="最小化（托盘右键可再次显示）" path="M2.5 6h7" onClick={props.onMinimise} />
      <ChromeButton label="关闭" title="关闭" close path="M3 3l6 6M9 3l-6 6" onClick={props.onClose} />
      <div
        class={pillClass !== null ? `companion-status-pill ${pillClass}` : 'companion-status-pill'}
        role="status"
        aria-live="polite"
        data-testid="mode-pill"
        data-mode={displayMode}
      >
        <span class="companion-status-label">{MODE_LABELS[displayMode]}</span>
        {detail !== null && (
          <span
            class={failed ? 'companion-status-detail is-failed' : 'companion-status-detail'}
            title={notice !== null ? notice.text : undefined}
            data-testid="mode-detail"
            data-notice={notice !== null ? notice.kind : undefined}
            data-restarting={restart !== null ? 'true' : undefined}
          >
            {detail}
          </span>
        )}
      </div>
      <ChromeButton
        label={expandLabel}
        title={expandLabel}
        testId="expand-btn"
        path="M2 4.5V2h2.5M7.5 2H10v2.5M10 7.5V10H7.5M4.5 10H2V7.5"
        onClick={props.onToggleExpanded}
      />
    </div>
  );
}

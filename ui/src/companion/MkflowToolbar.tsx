// The four macro-flow buttons at the head of the companion's tool row: target
// window, record, flow picker, run. The rules live in MkflowToolbarController;
// this file draws its state and forwards the clicks.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { FlowCollection, FlowSummary } from '../shared/records';
import { useStore } from '../shared/store';
import {
  MkflowToolbarController,
  buttonStates,
  collectionCount,
  collectionSelection,
  flowLabel,
  flowSelection,
  isSelectedCollection,
  isSelectedFlow,
  selectionLabel,
  windowShortName,
} from './MkflowToolbarController';
import type { MkflowToolbarState, StatusKind } from './MkflowToolbarController';
import styles from './MkflowToolbar.module.css';

export interface MkflowToolbarProps {
  /** The chat input's current text; sent, trimmed, with a run. */
  userText: string;
  /** The companion is busy: every button is disabled. */
  disabled: boolean;
  /** Shows a status text as the companion's task hint, and what kind of text it is. */
  onStatus: (status: string, kind: StatusKind) => void;
  /** Any click on the toolbar: the user acts again. */
  onAction?: () => void;
  /** For tests: the clock that names new recordings. */
  now?: () => Date;
}

const classes = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(' ');

function WindowIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
      <rect x="1.7" y="2.2" width="10.6" height="9.6" rx="1.6" />
      <path d="M1.7 5h10.6" />
    </svg>
  );
}

function RecordIcon({ recording }: { recording: boolean }) {
  return recording ? (
    <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
      <rect x="3.2" y="3.2" width="7.6" height="7.6" rx="1.4" fill="currentColor" />
    </svg>
  ) : (
    <svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
      <circle cx="7" cy="7" r="5.3" />
      <circle cx="7" cy="7" r="2.4" fill="currentColor" stroke="none" />
    </svg>
  );
}

function ListIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" aria-hidden="true">
      <circle cx="2.4" cy="3.5" r="0.9" fill="currentColor" stroke="none" />
      <circle cx="2.4" cy="7" r="0.9" fill="currentColor" stroke="none" />
      <circle cx="2.4" cy="10.5" r="0.9" fill="currentColor" stroke="none" />
      <path d="M5.2 3.5h6.6M5.2 7h6.6M5.2 10.5h6.6" />
    </svg>
  );
}

function RunIcon({ running }: { running: boolean }) {
  return running ? (
    <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
      <rect x="3.2" y="3.2" width="7.6" height="7.6" rx="1.4" fill="currentColor" />
    </svg>
  ) : (
    <svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round" aria-hidden="true">
      <path d="M4.2 2.6v8.8L11.2 7z" fill="currentColor" fill-opacity="0.18" />
    </svg>
  );
}

function collectionTooltip(c: FlowCollection): string {
  const missing = Number(c.missing) || 0;
  const description = typeof c.description === 'string' && c.description !== '' ? c.description : '无说明';
  return `合集 ${c.name}（${collectionCount(c)}条轨迹${missing !== 0 ? `，${missing}条缺失` : ''}）：${description}`;
}

function MkflowMenu({ state, onChoose }: { state: MkflowToolbarState; onChoose: MkflowToolbarController['choose'] }) {
  const { flows, collections, selection } = state;
  return (
    <div class="mkflow-menu" role="listbox" aria-label="mkflow 列表" data-testid="mkflow-menu">
      {collections.length > 0 && <div class="mkflow-menu-group">合集（顺序执行）</div>}
      {collections.map((c) => {
        const selected = isSelectedCollection(selection, c);
        return (
          <button
            type="button"
            key={`c:${c.id ?? ''}:${c.name}`}
            role="option"
            aria-selected={selected}
            class={classes('mkflow-menu-item', selected && 'selected', Number(c.missing) ? 'mkflow-menu-item-warn' : null)}
            title={collectionTooltip(c)}
            onClick={() => onChoose(collectionSelection(c))}
            data-testid="mkflow-menu-collection"
          >
            <span class="mkflow-menu-name">{c.name}</span>
            <span class="mkflow-menu-meta">{`${collectionCount(c)}条`}</span>
          </button>
        );
      })}
      {flows.length > 0 && <div class="mkflow-menu-group">轨迹</div>}
      {flows.map((f: FlowSummary) => {
        const selected = isSelectedFlow(selection, f);
        return (
          <button
            type="button"
            key={`f:${f.name}`}
            role="option"
            aria-selected={selected}
            class={classes('mkflow-menu-item', selected && 'selected')}
            title={`${flowLabel(f)} (${f.steps}步)`}
            onClick={() => onChoose(flowSelection(f))}
            data-testid="mkflow-menu-flow"
          >
            <span class="mkflow-menu-name">{flowLabel(f)}</span>
            <span class="mkflow-menu-meta">{`${f.steps}步`}</span>
          </button>
        );
      })}
    </div>
  );
}

export function MkflowToolbar({ userText, disabled, onStatus, onAction, now }: MkflowToolbarProps) {
  const [controller] = useState(() => new MkflowToolbarController(now));
  const state = useStore(controller);
  const picker = useRef<HTMLDivElement>(null);
  // The last status handed on, kept on the toolbar for end-to-end checks too.
  const [lastStatus, setLastStatus] = useState('');
  controller.setInputs({
    userText,
    disabled,
    onStatus: (status, kind) => {
      setLastStatus(status);
      onStatus(status, kind);
    },
  });

  useEffect(() => {
    controller.start();
    return () => controller.dispose();
  }, [controller]);

  const { menuOpen } = state;
  useEffect(() => {
    if (!menuOpen) return;
    // A press anywhere outside the picker (its button and its menu) closes the menu.
    const onPress = (event: Event) => {
      if (picker.current && event.target instanceof Node && picker.current.contains(event.target)) return;
      controller.closeMenu();
    };
    document.addEventListener('pointerdown', onPress, true);
    return () => document.removeEventListener('pointerdown', onPress, true);
  }, [menuOpen, controller]);

  const buttons = buttonStates(state, disabled);
  const target = state.windowTarget;
  const label = selectionLabel(state.selection);
  const hasLists = state.flows.length > 0 || state.collections.length > 0;

  const windowTitle = target
    ? `窗口坐标系：${target.owner ?? ''} ${target.name ?? ''}（点击清除）`
    : state.windowPicking
      ? '请点击要作为录制坐标系的窗口…'
      : '选择窗口作为录制坐标系';
  const recordTitle = state.runActive
    ? '执行中不可录制'
    : state.recordingActive
      ? '停止录制'
      : target
        ? `录制 mkflow（以 ${windowShortName(target, '所选窗口')} 为坐标系）`
        : '录制 mkflow';
  const runTitle = state.runActive ? '终止 mkflow 执行' : state.selection ? `执行 ${label}` : '执行 mkflow';

  return (
    <div
      class={classes(styles.toolbar, 'mkflow-toolbar')}
      data-testid="mkflow-toolbar"
      data-status={lastStatus}
      onClickCapture={() => onAction?.()}
    >
      <button
        type="button"
        class={classes('icon-btn mkflow-icon-btn window-target-btn', target && 'has-window', state.windowPicking && 'picking')}
        disabled={buttons.windowDisabled}
        aria-label={target ? `清除窗口坐标系：${windowShortName(target)}` : '选择窗口作为录制坐标系'}
        title={windowTitle}
        onClick={() => void controller.windowButton()}
        data-testid="mkflow-window"
      >
        <WindowIcon />
      </button>
      <button
        type="button"
        class={classes('icon-btn mkflow-icon-btn', state.recordingActive && 'recording active')}
        disabled={buttons.recordDisabled}
        aria-label={state.recordingActive ? '停止录制 mkflow' : '录制 mkflow'}
        title={recordTitle}
        onClick={() => void controller.recordButton()}
        data-testid="mkflow-record"
      >
        <RecordIcon recording={state.recordingActive} />
      </button>
      <div class="mkflow-picker" ref={picker}>
        <button
          type="button"
          class={classes('icon-btn mkflow-icon-btn', menuOpen && 'active', state.selection && 'has-flow')}
          disabled={buttons.pickerDisabled}
          aria-label={`选择 mkflow：${label}`}
          title={`选择 mkflow：${label}`}
          aria-haspopup="listbox"
          aria-expanded={menuOpen}
          onClick={() => controller.toggleMenu()}
          data-testid="mkflow-picker"
        >
          <ListIcon />
        </button>
        {menuOpen && hasLists && <MkflowMenu state={state} onChoose={(s) => controller.choose(s)} />}
      </div>
      <button
        type="button"
        class={classes('icon-btn mkflow-icon-btn exec', state.runActive && 'executing active')}
        disabled={buttons.runDisabled}
        aria-label={runTitle}
        title={runTitle}
        onClick={() => void controller.runButton()}
        data-testid="mkflow-run"
      >
        <RunIcon running={state.runActive} />
      </button>
    </div>
  );
}

// The screen of the window `log-viewer`: the workspace files or the
// program's runtime logs on the left, whatever was opened in the middle, and
// the agent log (what the assistant did, newest last) on the right. Every
// text shown here comes from files, logs or the daemon and is rendered as
// text only.

import { Component } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, invoke, useEvent } from '../shared/bridge/client';
import type { AgentLogEntry, RuntimeLogFile, WorkspaceDirEntry } from '../shared/records';
import { serialRead } from '../shared/serialRead';
import {
  AGENT_LOG_LIMIT,
  detailPreview,
  entryText,
  firstChars,
  isDiffText,
  keepUnchanged,
  pathFromEntry,
  sizeInKb,
  stepLabel,
  timeOfDay,
} from './LogViewerRules';
import styles from './LogViewer.module.css';

export const AGENT_LOG_POLL_MS = 2000;
/** The least time between the end of one agent-log read and the start of the next. */
export const AGENT_LOG_READ_REST_MS = 1000;
/** How close to its end (in pixels) the agent log counts as scrolled to the end. */
const FOLLOW_SLACK_PX = 8;
/** Rows drawn above and below the visible part of the agent log, in pixels. */
const ROW_WINDOW_MARGIN_PX = 400;
/** The height taken for a row not drawn yet, until rows were measured. */
const ROW_GUESS_PX = 64;
/** The space under each row (the bottom margin of `.entry`). */
const ROW_GAP_PX = 6;
export const RUNTIME_LOGS_POLL_MS = 8000;
const WORKSPACE_FILE_MAX_CHARS = 200000;
const RUNTIME_LOG_TAIL_LINES = 500;
const INITIAL_TITLE = '选择左侧文件或右侧日志条目';

type ContentKind = 'file' | 'log' | 'diff';
type Tab = 'workspace' | 'system';

const classes = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(' ');

interface TreeNodeProps {
  entry: WorkspaceDirEntry;
  depth: number;
  selectedPath: string;
  onOpenFile: (rel: string) => void;
}

function WorkspaceTreeNode({ entry, depth, selectedPath, onOpenFile }: TreeNodeProps) {
  const [open, setOpen] = useState(false);
  const [children, setChildren] = useState<WorkspaceDirEntry[] | null>(null);
  const [childrenLoading, setChildrenLoading] = useState(false);
  const requested = useRef(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const toggle = () => {
    const opening = !open;
    setOpen(opening);
    // Children load once, the first time the folder opens; closing keeps them.
    if (!opening || requested.current) return;
    requested.current = true;
    setChildrenLoading(true);
    invoke('list_workspace_dir_entries', { relPath: entry.rel })
      .then(
        (list) => (Array.isArray(list) ? list : []),
        () => [] as WorkspaceDirEntry[],
      )
      .then((list) => {
        if (!mounted.current) return;
        setChildren(list);
        setChildrenLoading(false);
      });
  };

  if (!entry.is_dir) {
    return (
      <button
        type="button"
        class={classes(styles.treeRow, selectedPath === entry.rel && styles.selected)}
        style={{ paddingLeft: `${8 + 14 * depth + 14}px` }}
        title={entry.rel}
        onClick={() => onOpenFile(entry.rel)}
        data-testid="log-viewer-tree-file"
      >
        <span class={styles.treeIcon} aria-hidden="true">
          📄
        </span>
        <span class={styles.treeName}>{entry.name}</span>
      </button>
    );
  }

  const indent = `${8 + 14 * depth + 22}px`;
  return (
    <div>
      <button
        type="button"
        class={styles.treeRow}
        style={{ paddingLeft: `${8 + 14 * depth}px` }}
        title={entry.rel}
        aria-expanded={open}
        onClick={toggle}
        data-testid="log-viewer-tree-folder"
      >
        <span class={classes(styles.chevron, open && styles.chevronOpen)} aria-hidden="true">
          ▸
        </span>
        <span class={styles.treeIcon} aria-hidden="true">
          📁
        </span>
        <span class={styles.treeName}>{entry.name}</span>
        {childrenLoading && <span class={styles.treeMeta}>…</span>}
      </button>
      {open &&
        (children === null ? (
          <div class={styles.treeNote} style={{ paddingLeft: indent }}>
            加载中…
          </div>
        ) : children.length === 0 ? (
          <div class={styles.treeNote} style={{ paddingLeft: indent }}>
            （空目录）
          </div>
        ) : (
          children.map((child) => (
            <WorkspaceTreeNode
              key={child.rel}
              entry={child}
              depth={depth + 1}
              selectedPath={selectedPath}
              onOpenFile={onOpenFile}
            />
          ))
        ))}
    </div>
  );
}

function WorkspaceTree({ selectedPath, onOpenFile }: { selectedPath: string; onOpenFile: (rel: string) => void }) {
  const [roots, setRoots] = useState<WorkspaceDirEntry[] | null>(null);

  useEffect(() => {
    let alive = true;
    invoke('list_workspace_dir_entries', { relPath: '' })
      .then(
        (list) => (Array.isArray(list) ? list : []),
        () => [] as WorkspaceDirEntry[],
      )
      .then((list) => {
        if (alive) setRoots(list);
      });
    return () => {
      alive = false;
    };
  }, []);

  if (roots === null) return <div class={styles.emptyNote}>加载工作区…</div>;
  if (roots.length === 0) return <div class={styles.emptyNote}>未设置工作区或目录为空</div>;
  return (
    <div class={styles.tree} data-testid="log-viewer-tree">
      {roots.map((entry) => (
        <WorkspaceTreeNode key={entry.rel} entry={entry} depth={0} selectedPath={selectedPath} onOpenFile={onOpenFile} />
      ))}
    </div>
  );
}

interface EntryRowProps {
  entry: AgentLogEntry;
  selected: boolean;
  onOpen: (entry: AgentLogEntry) => void;
}

// One row of the agent log. A read answers up to 300 entries, mostly the
// ones already shown: a row is drawn again only when its entry (kept as the
// same object while unchanged, see keepUnchanged) or its selection changed.
class AgentLogRow extends Component<EntryRowProps> {
  override shouldComponentUpdate(next: EntryRowProps): boolean {
    return next.entry !== this.props.entry || next.selected !== this.props.selected || next.onOpen !== this.props.onOpen;
  }

  override render({ entry, selected, onOpen }: EntryRowProps) {
    const preview = detailPreview(entry);
    return (
      <button
        type="button"
        class={classes(styles.entry, selected && styles.entrySelected)}
        onClick={() => onOpen(entry)}
        data-entry-id={entry.id}
        data-testid="log-viewer-entry"
      >
        <span class={styles.entryHead}>
          <span class={`log-viewer-step-badge step-${entry.step}`}>{stepLabel(entry.step)}</span>
          <span class={styles.entryTime}>{timeOfDay(entry.ts)}</span>
        </span>
        <span class={styles.entryMessage}>{entry.message}</span>
        {preview !== null && <span class={styles.entryDetail}>{preview}</span>}
      </button>
    );
  }
}

interface RowWindow {
  /** The first row drawn and the one after the last. */
  first: number;
  end: number;
  /** The heights of the rows not drawn above and below them. */
  above: number;
  below: number;
  /** The height taken for a row not measured yet. */
  guess: number;
}

/** Which rows of the agent log to draw for a pane showing `view` (its scroll
 * offset and height); anchored at the end while the pane follows it. A pane
 * without a height yet (not laid out) draws every row. */
export function windowRows(
  entries: readonly AgentLogEntry[],
  heights: ReadonlyMap<string, number>,
  view: { top: number; height: number },
  atEnd: boolean,
): RowWindow {
  if (view.height <= 0) return { first: 0, end: entries.length, above: 0, below: 0, guess: ROW_GUESS_PX };
  let known = 0;
  let knownSum = 0;
  for (const entry of entries) {
    const height = heights.get(entry.id);
    if (height !== undefined) {
      known += 1;
      knownSum += height;
    }
  }
  const guess = known > 0 ? knownSum / known : ROW_GUESS_PX;
  const sizes = entries.map((entry) => heights.get(entry.id) ?? guess);
  const total = sizes.reduce((sum, size) => sum + size, 0);
  const top = atEnd ? Math.max(0, total - view.height) : view.top;
  const from = top - ROW_WINDOW_MARGIN_PX;
  const to = top + view.height + ROW_WINDOW_MARGIN_PX;
  let first = 0;
  let above = 0;
  while (first < sizes.length && above + sizes[first]! <= from) above += sizes[first++]!;
  let end = first;
  let bottom = above;
  while (end < sizes.length && bottom < to) bottom += sizes[end++]!;
  return { first, end, above, below: total - bottom, guess };
}

export function LogViewer() {
  const [activeTab, setActiveTab] = useState<Tab>('workspace');
  const [runtimeLogs, setRuntimeLogs] = useState<RuntimeLogFile[]>([]);
  const [entries, setEntries] = useState<AgentLogEntry[]>([]);
  const [selectedPath, setSelectedPath] = useState('');
  const [contentTitle, setContentTitle] = useState(INITIAL_TITLE);
  const [content, setContent] = useState('');
  const [contentKind, setContentKind] = useState<ContentKind>('file');
  const [loading, setLoading] = useState(false);
  const [selectedEntryId, setSelectedEntryId] = useState<string | null>(null);
  const alive = useRef(true);
  // The agent log follows new entries while the user keeps it scrolled to its
  // end; scrolled up to read, it stays where the user put it.
  const entriesPane = useRef<HTMLDivElement>(null);
  const followEnd = useRef(true);
  // Only the rows in view and a margin around them are in the page; spacers
  // stand for the others. Under this system's software painting every
  // change in the pane's content costs a repaint of all of it that is
  // painted, so a read that brings a hundred new rows must change only the
  // few rows the user can see. Heights of rows drawn once are kept by id;
  // the others are guessed from those.
  const [view, setView] = useState({ top: 0, height: 0 });
  const rowHeights = useRef(new Map<string, number>());
  const [, setMeasured] = useState(0);
  const rowWindow = windowRows(entries, rowHeights.current, view, followEnd.current);
  useLayoutEffect(() => {
    const pane = entriesPane.current;
    if (pane === null) return;
    let changed = false;
    // A row above the view that turned out taller or shorter than guessed
    // moves what the user reads: the scroll offset takes the difference.
    let shift = 0;
    const paneTop = pane.getBoundingClientRect().top;
    for (const row of pane.querySelectorAll<HTMLElement>('[data-entry-id]')) {
      const height = row.offsetHeight + ROW_GAP_PX;
      const id = row.dataset['entryId']!;
      const before = rowHeights.current.get(id);
      if (row.offsetHeight > 0 && before !== height) {
        rowHeights.current.set(id, height);
        changed = true;
        if (before === undefined && row.getBoundingClientRect().bottom <= paneTop) shift += height - rowWindow.guess;
      }
    }
    // Heights of entries that left the log are dropped now and then.
    if (rowHeights.current.size > 2 * AGENT_LOG_LIMIT) {
      const shown = new Set(entries.map((entry) => entry.id));
      for (const id of rowHeights.current.keys()) if (!shown.has(id)) rowHeights.current.delete(id);
    }
    if (followEnd.current) pane.scrollTop = pane.scrollHeight;
    else if (shift !== 0) pane.scrollTop += shift;
    if (pane.clientHeight !== view.height) setView({ top: pane.scrollTop, height: pane.clientHeight });
    // A measured height replaces a guess: the spacers are set again once.
    else if (changed) setMeasured((n) => n + 1);
  });
  useEffect(() => {
    const pane = entriesPane.current;
    if (pane === null || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setView({ top: pane.scrollTop, height: pane.clientHeight }));
    observer.observe(pane);
    return () => observer.disconnect();
  }, []);
  const onEntriesScroll = () => {
    const pane = entriesPane.current;
    if (pane === null) return;
    followEnd.current = pane.scrollHeight - pane.scrollTop - pane.clientHeight <= FOLLOW_SLACK_PX;
    setView({ top: pane.scrollTop, height: pane.clientHeight });
  };
  // Only the answer to the latest thing opened may fill the content pane: a
  // late answer for an earlier click must not replace what the user asked for since.
  const contentRequest = useRef(0);

  // Progress pushes can come by the thousand in a burst, and each read copies
  // up to 300 entries across the bridge: reads of the agent log never pile
  // up, and a stream of events reads about once a second. One read runs at a
  // time, the next waits a rest after it, and the requests made meanwhile
  // become that one read. The other windows share this page's process, so
  // the rest is what keeps them answering during a stream.
  const loadAgentLog = useMemo(
    () =>
      serialRead(async () => {
        if (!alive.current) return;
        try {
          const list = await invoke('get_agent_log_entries', { limit: AGENT_LOG_LIMIT });
          if (alive.current && Array.isArray(list)) {
            const read = list.slice(-AGENT_LOG_LIMIT);
            setEntries((shown) => keepUnchanged(shown, read));
          }
        } catch {
          // The list keeps what it showed.
        }
      }, AGENT_LOG_READ_REST_MS),
    [],
  );

  const loadRuntimeLogs = () => {
    invoke('list_runtime_logs').then(
      (list) => {
        if (alive.current) setRuntimeLogs(Array.isArray(list) ? list : []);
      },
      () => {
        if (alive.current) setRuntimeLogs([]);
      },
    );
  };

  useEffect(() => {
    alive.current = true;
    loadAgentLog();
    loadRuntimeLogs();
    const agentTimer = setInterval(loadAgentLog, AGENT_LOG_POLL_MS);
    const logsTimer = setInterval(loadRuntimeLogs, RUNTIME_LOGS_POLL_MS);
    return () => {
      alive.current = false;
      loadAgentLog.cancel();
      clearInterval(agentTimer);
      clearInterval(logsTimer);
    };
  }, []);

  useEvent('companion-agent-log', () => loadAgentLog());
  useEvent('companion-chat-steps', () => loadAgentLog());

  const show = (title: string, text: string, kind: ContentKind) => {
    setContentTitle(title);
    setContent(text);
    setContentKind(kind);
  };

  const openWorkspaceFile = async (rel: string) => {
    const request = ++contentRequest.current;
    setSelectedPath(rel);
    setSelectedEntryId(null);
    setLoading(true);
    let title: string;
    let text: string;
    try {
      const file = await invoke('read_workspace_file_content', { relPath: rel, maxChars: WORKSPACE_FILE_MAX_CHARS });
      title = file.rel;
      text = file.content;
    } catch (reason) {
      title = rel;
      text = errorText(reason);
    }
    if (!alive.current || request !== contentRequest.current) return;
    show(title, text, 'file');
    setLoading(false);
  };

  const openRuntimeLog = async (log: RuntimeLogFile) => {
    const request = ++contentRequest.current;
    setSelectedPath(log.path);
    setSelectedEntryId(null);
    setLoading(true);
    let title: string;
    let text: string;
    try {
      const answer = await invoke('read_runtime_log', { path: log.path, tailLines: RUNTIME_LOG_TAIL_LINES });
      title = answer.name;
      text = answer.content;
    } catch (reason) {
      title = log.name;
      text = errorText(reason);
    }
    if (!alive.current || request !== contentRequest.current) return;
    show(title, text, 'log');
    setLoading(false);
  };

  const openAgentLogEntry = (entry: AgentLogEntry) => {
    setSelectedEntryId(entry.id);
    const text = entryText(entry);
    if (entry.step === 'tool_result' && isDiffText(text)) {
      contentRequest.current++;
      setLoading(false);
      show(`${stepLabel(entry.step)} · ${firstChars(entry.task_id ?? '', 8)}`, text, 'diff');
      return;
    }
    const path = pathFromEntry(entry);
    if (path !== null) {
      void openWorkspaceFile(path);
      return;
    }
    contentRequest.current++;
    setLoading(false);
    show(`${stepLabel(entry.step)} · ${firstChars(entry.message ?? '', 48)}`, text, 'log');
  };

  // The rows keep one handler for the life of the screen, so a redraw of the
  // screen does not draw every row again; it calls the current opener.
  const opener = useRef(openAgentLogEntry);
  opener.current = openAgentLogEntry;
  const onOpenEntry = useCallback((entry: AgentLogEntry) => opener.current(entry), []);

  const clearChain = async () => {
    try {
      await invoke('clear_agent_log_entries');
    } catch {
      // Clearing is best effort; the reload below shows what is left.
    }
    loadAgentLog();
  };

  return (
    <div class={classes('log-viewer-app', styles.app)} data-testid="screen-log-viewer">
      <header class={classes('log-viewer-header', styles.header)}>
        <h1 class={styles.title}>Zavad · 日志查看</h1>
        <div class={styles.headerActions}>
          <button type="button" class={styles.button} onClick={() => loadAgentLog()} data-testid="log-viewer-refresh">
            刷新
          </button>
          <button
            type="button"
            class={classes(styles.button, styles.subtle)}
            onClick={() => void clearChain()}
            data-testid="log-viewer-clear"
          >
            清空链路
          </button>
        </div>
      </header>
      <div class={classes('log-viewer-panels', styles.panels)}>
        <section class={classes('log-viewer-left', styles.column)}>
          <div class={styles.tabs} role="tablist">
            <button
              type="button"
              role="tab"
              aria-selected={activeTab === 'workspace'}
              class={classes(styles.tab, activeTab === 'workspace' && styles.tabActive)}
              onClick={() => setActiveTab('workspace')}
              data-testid="log-viewer-tab-workspace"
            >
              工作区
            </button>
            <button
              type="button"
              role="tab"
              aria-selected={activeTab === 'system'}
              class={classes(styles.tab, activeTab === 'system' && styles.tabActive)}
              onClick={() => setActiveTab('system')}
              data-testid="log-viewer-tab-system"
            >
              系统日志
            </button>
          </div>
          <div class={styles.scroll}>
            {activeTab === 'workspace' ? (
              <WorkspaceTree selectedPath={selectedPath} onOpenFile={(rel) => void openWorkspaceFile(rel)} />
            ) : runtimeLogs.length === 0 ? (
              <div class={styles.emptyNote}>暂无系统日志</div>
            ) : (
              runtimeLogs.map((log) => (
                <button
                  type="button"
                  key={log.path}
                  class={classes(styles.logRow, selectedPath === log.path && styles.selected)}
                  title={log.path}
                  onClick={() => void openRuntimeLog(log)}
                  data-testid="log-viewer-runtime-log"
                >
                  <span class={styles.treeName}>{log.name}</span>
                  <span class={styles.treeMeta}>{sizeInKb(log.size)}</span>
                </button>
              ))
            )}
          </div>
        </section>

        <section class={classes('log-viewer-center', styles.column)}>
          <div class={styles.contentHead}>
            <span class={styles.contentTitle} title={contentTitle} data-testid="log-viewer-content-title">
              {contentTitle}
            </span>
            {loading && <span class={styles.loading}>加载中…</span>}
          </div>
          <pre
            class={classes(styles.content, contentKind === 'diff' && styles.diff)}
            data-kind={contentKind}
            data-testid="log-viewer-content"
          >
            {content === '' ? '（无内容）' : content}
          </pre>
        </section>

        <section class={classes('log-viewer-right', styles.column)}>
          <div class={styles.chainHead}>
            <span>Agent 执行链路</span>
            <span class={styles.treeMeta} data-testid="log-viewer-count">{`${entries.length} 条`}</span>
          </div>
          <div class={styles.scroll} ref={entriesPane} onScroll={onEntriesScroll} data-testid="log-viewer-entries">
            {entries.length === 0 ? (
              <div class={styles.emptyNote}>等待任务执行…</div>
            ) : (
              <>
                <div key="above" style={{ height: `${rowWindow.above}px` }} aria-hidden="true" />
                {entries.slice(rowWindow.first, rowWindow.end).map((entry) => (
                  <AgentLogRow key={entry.id} entry={entry} selected={selectedEntryId === entry.id} onOpen={onOpenEntry} />
                ))}
                <div key="below" style={{ height: `${rowWindow.below}px` }} aria-hidden="true" />
              </>
            )}
          </div>
        </section>
      </div>
    </div>
  );
}

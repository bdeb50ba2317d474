import { options, render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import type { AgentLogEntry, WorkspaceDirEntry } from '../shared/records';
import { installFakeBridge } from '../testing/fakeBridge';
import { advance, screenHostWithFakeTimers, settle } from '../testing/screenHost';
import { AGENT_LOG_READ_REST_MS, LogViewer } from './LogViewer';
import { detailPreview, isDiffText, pathFromEntry, sizeInKb, stepLabel, timeOfDay } from './LogViewerRules';

function entry(patch: Partial<AgentLogEntry>): AgentLogEntry {
  return { id: 'e1', ts: Date.UTC(2026, 0, 1, 8, 5, 9), task_id: 'task-0123456789', step: 'tool', message: '', ...patch };
}

describe('log viewer rules', () => {
  it('labels steps and shows unknown ones unchanged', () => {
    expect(['started', 'plan', 'tool', 'tool_result', 'done', 'error', 'warn', 'mkflow', 'constructor'].map(stepLabel)).toEqual([
      '开始',
      '规划',
      '工具',
      '结果',
      '完成',
      '错误',
      '警告',
      'mkflow',
      'constructor',
    ]);
  });

  it('finds the workspace file an entry names', () => {
    const cases: [Partial<AgentLogEntry>, string | null][] = [
      [{ message: '读取 src/main.py（12 行）' }, 'src/main.py'],
      [{ message: '写入\tnotes/todo.md 完成' }, 'notes/todo.md'],
      [{ message: '新建  a/b.txt' }, 'a/b.txt'],
      [{ message: '已读取文件' }, null],
      [{ message: '读取' }, null],
      [{ message: 'tool', detail: '读取 from/detail.md' }, 'from/detail.md'],
      [{ message: '读取 from/message.md', detail: 'nothing here' }, null],
      [{ message: 'workspace_read_file {"path": "docs/a.md", "max": 3}' }, 'docs/a.md'],
      [{ message: 'workspace_write {"path":"x.txt"}' }, 'x.txt'],
      [{ message: 'workspace_read {"path": ""}' }, null],
      [{ message: 'workspace_ {"path": "x"}' }, null],
      [{ message: 'call', detail: 'workspace_read {"path": "only/in/detail"}' }, null],
      [{ message: '写入 first.md 然后 读取 second.md' }, 'first.md'],
    ];
    for (const [patch, expected] of cases) expect(pathFromEntry(entry(patch)), JSON.stringify(patch)).toBe(expected);
  });

  it('tells a diff', () => {
    expect(['--- a/x\n+++ b/x', 'head\n--- a', 'head\n+++ b', 'x --- y', '---a', ''].map(isDiffText)).toEqual([
      true,
      true,
      true,
      false,
      false,
      false,
    ]);
  });

  it('cuts a detail at 160 characters and hides one equal to the message', () => {
    const d160 = '细'.repeat(160);
    expect(detailPreview(entry({ message: 'm', detail: d160 }))).toBe(d160);
    expect(detailPreview(entry({ message: 'm', detail: d160 + 'x' }))).toBe(d160 + '…');
    // Characters, not UTF-16 units: 160 emoji are 320 units and stay whole.
    const e160 = '😀'.repeat(160);
    expect(detailPreview(entry({ message: 'm', detail: e160 }))).toBe(e160);
    expect(detailPreview(entry({ message: 'm', detail: e160 + '😀' }))).toBe(e160 + '…');
    expect(detailPreview(entry({ message: 'same', detail: 'same' }))).toBeNull();
    expect(detailPreview(entry({ message: 'm' }))).toBeNull();
  });

  it('shows sizes in whole KB, halves up', () => {
    expect([0, 511, 512, 1024, 1535, 1536, 10 * 1024 * 1024].map(sizeInKb)).toEqual([
      '0 KB',
      '0 KB',
      '1 KB',
      '1 KB',
      '1 KB',
      '2 KB',
      '10240 KB',
    ]);
  });

  it('shows local times on a 24-hour clock', () => {
    expect(timeOfDay(new Date(2026, 0, 1, 8, 5, 9).getTime())).toBe('08:05:09');
    expect(timeOfDay(new Date(2026, 0, 1, 23, 59, 0).getTime())).toBe('23:59:00');
  });
});

const host = screenHostWithFakeTimers();
const q = <T extends HTMLElement = HTMLElement>(id: string) => host.root.querySelector<T>(`[data-testid="${id}"]`);
const all = (id: string) => [...host.root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];

async function click(el: HTMLElement | null | undefined): Promise<void> {
  act(() => el!.click());
  await settle();
}

const TREE: Record<string, WorkspaceDirEntry[]> = {
  '': [
    { name: 'docs', rel: 'docs', is_dir: true },
    { name: 'empty', rel: 'empty', is_dir: true },
    { name: 'README.md', rel: 'README.md', is_dir: false },
  ],
  docs: [{ name: 'a.md', rel: 'docs/a.md', is_dir: false }],
  empty: [],
};

function viewer(log: AgentLogEntry[] = []) {
  let agentLog = log;
  const bridge = installFakeBridge({ label: 'log-viewer' })
    .answer('get_agent_log_entries', (args) => agentLog.slice(-(args.limit ?? 200)))
    .answer('clear_agent_log_entries', () => {
      agentLog = [];
      return null;
    })
    .answer('list_runtime_logs', [
      { name: 'daemon.log', path: '/home/u/.ruzo-vuzuz/logs/daemon.log', size: 512 },
      { name: 'service.log', path: '/home/u/.ruzo-vuzuz/logs/service.log', size: 511 },
    ])
    .answer('read_runtime_log', (args) => ({ name: 'daemon.log', content: `tail of ${args.path} (${args.tailLines})`, truncated: false }))
    .answer('list_workspace_dir_entries', (args) => {
      const list = TREE[args.relPath ?? ''];
      if (!list) throw '不是目录';
      return list;
    })
    .answer('read_workspace_file_content', (args) => ({ path: `/ws/${args.relPath}`, rel: args.relPath, content: `<b>${args.relPath}</b>`, truncated: false }));
  return {
    bridge,
    setLog: (next: AgentLogEntry[]) => {
      agentLog = next;
    },
  };
}

async function mount(): Promise<void> {
  act(() => render(<LogViewer />, host.root));
  await settle();
}

const title = () => q('log-viewer-content-title')!.textContent;
const content = () => q('log-viewer-content')!.textContent;

/** Counts the agent-log rows drawn from now on (each draw of a row makes its button anew). */
function countRowDraws(): { count: number; stop: () => void } {
  const before = options.vnode;
  const drawn = {
    count: 0,
    stop: () => {
      options.vnode = before;
    },
  };
  options.vnode = (vnode) => {
    const props = vnode.props as Record<string, unknown> | null;
    if (vnode.type === 'button' && props?.['data-testid'] === 'log-viewer-entry') drawn.count += 1;
    before?.(vnode);
  };
  return drawn;
}

/** Gives the agent-log pane a layout: its content height and its visible height. */
function layOut(pane: HTMLElement, content: () => number, visible: number): void {
  Object.defineProperty(pane, 'scrollHeight', { configurable: true, get: content });
  Object.defineProperty(pane, 'clientHeight', { configurable: true, value: visible });
}

describe('LogViewer agent log', () => {
  it('follows new entries while scrolled to the end, and stays put while the user reads further up', async () => {
    const log = [entry({ id: 'a', message: 'one' })];
    const { setLog } = viewer(log);
    await mount();
    const pane = q('log-viewer-entries')!;
    layOut(pane, () => all('log-viewer-entry').length * 100, 300);
    setLog([...log, ...['b', 'c', 'd', 'e'].map((id) => entry({ id, message: id }))]);
    await advance(2000);
    expect(pane.scrollTop).toBe(500);

    pane.scrollTop = 100;
    await act(() => void pane.dispatchEvent(new Event('scroll')));
    setLog([...log, ...['b', 'c', 'd', 'e', 'f'].map((id) => entry({ id, message: id }))]);
    await advance(2000);
    expect(pane.scrollTop).toBe(100);

    pane.scrollTop = 300;
    await act(() => void pane.dispatchEvent(new Event('scroll')));
    setLog([...log, ...['b', 'c', 'd', 'e', 'f', 'g'].map((id) => entry({ id, message: id }))]);
    await advance(2000);
    expect(pane.scrollTop).toBe(700);
  });

  it('shows the newest 300 entries, oldest at the top, with badges, times and details', async () => {
    const log = Array.from({ length: 320 }, (_, i) => entry({ id: `e${i}`, step: i % 2 ? 'warn' : 'tool_result', message: `step ${i}` }));
    const { bridge } = viewer(log);
    await mount();
    expect(bridge.callsOf('get_agent_log_entries')[0]!.args).toEqual({ limit: 300 });
    const shown = all('log-viewer-entry');
    expect(shown).toHaveLength(300);
    expect(shown[0]!.textContent).toContain('step 20');
    expect(shown[299]!.textContent).toContain('step 319');
    expect(q('log-viewer-count')!.textContent).toBe('300 条');
    const badges = [...host.root.querySelectorAll('.log-viewer-step-badge')].slice(0, 2).map((b) => [b.className, b.textContent]);
    expect(badges).toEqual([
      ['log-viewer-step-badge step-tool_result', '结果'],
      ['log-viewer-step-badge step-warn', '警告'],
    ]);
  });

  it('reloads every 2 s, on the log events and on 刷新, and empties after 清空链路', async () => {
    const { bridge, setLog } = viewer([entry({ message: 'one' })]);
    await mount();
    const loads = () => bridge.callsOf('get_agent_log_entries').length;
    expect(loads()).toBe(1);
    await advance(2000);
    expect(loads()).toBe(2);
    // Once the rest after a read is over, an event reads at once; the second
    // event waits the rest after that read.
    await advance(AGENT_LOG_READ_REST_MS + 100);
    bridge.emit('companion-agent-log', { task_id: 't', step: 'tool', message: 'x' });
    await settle();
    expect(loads()).toBe(3);
    bridge.emit('companion-chat-steps', { task_id: 't', steps: [] });
    await advance(AGENT_LOG_READ_REST_MS);
    expect(loads()).toBe(4);
    await click(q('log-viewer-refresh'));
    await advance(AGENT_LOG_READ_REST_MS);
    expect(loads()).toBe(5);
    setLog([entry({ message: 'one' }), entry({ id: 'e2', message: 'two' })]);
    await advance(2000);
    expect(all('log-viewer-entry')).toHaveLength(2);
    await click(q('log-viewer-clear'));
    expect(bridge.callsOf('clear_agent_log_entries')).toHaveLength(1);
    await advance(AGENT_LOG_READ_REST_MS);
    expect(all('log-viewer-entry')).toHaveLength(0);
    expect(host.root.textContent).toContain('等待任务执行…');
  });

  it('reads at most once more for a burst of events while a read is in flight, and shows the last answer', async () => {
    const { bridge } = viewer();
    const pending: ((list: AgentLogEntry[]) => void)[] = [];
    bridge.answer('get_agent_log_entries', () => new Promise<AgentLogEntry[]>((resolve) => void pending.push(resolve)));
    await mount();
    expect(pending).toHaveLength(1);
    for (let i = 0; i < 100; i += 1) {
      bridge.emit('companion-agent-log', { task_id: 't', step: 'tool', message: `x${i}` });
    }
    bridge.emit('companion-chat-steps', { task_id: 't', steps: [] });
    // The timed poll while the read is still in flight joins the one waiting.
    await advance(2000);
    expect(pending).toHaveLength(1);

    // The slow read ends; the burst's one read waits a second after its end,
    // so a read that takes longer than that still leaves the page a second.
    pending[0]!([entry({ id: 'old', message: 'before the burst' })]);
    await settle();
    expect(pending).toHaveLength(1);
    await advance(AGENT_LOG_READ_REST_MS - 1);
    expect(pending).toHaveLength(1);
    await advance(1);
    expect(pending).toHaveLength(2);
    pending[1]!([entry({ id: 'old', message: 'before the burst' }), entry({ id: 'new', message: 'after the burst' })]);
    await advance(AGENT_LOG_READ_REST_MS - 1);
    expect(pending).toHaveLength(2);
    expect(all('log-viewer-entry').map((e) => e.textContent)).toEqual([
      expect.stringContaining('before the burst'),
      expect.stringContaining('after the burst'),
    ]);
  });

  it('reads about once a second while events stream, the 2 s poll included', async () => {
    const { bridge } = viewer([entry({ message: 'one' })]);
    await mount();
    const starts: number[] = [];
    bridge.answer('get_agent_log_entries', () => {
      starts.push(Date.now());
      return [entry({ message: 'one' })];
    });
    const t0 = Date.now();
    // An event every 50 ms for 10 s, each read answering at once.
    for (let i = 0; i < 200; i += 1) {
      bridge.emit('companion-agent-log', { task_id: 't', step: 'tool', message: `x${i}` });
      await advance(50);
    }
    const gaps = starts.slice(1).map((t, i) => t - starts[i]!);
    expect(gaps.every((gap) => gap >= AGENT_LOG_READ_REST_MS), JSON.stringify(gaps)).toBe(true);
    // Not slower either: about one read a second over the 10 s.
    expect(starts.length).toBeGreaterThanOrEqual(9);
    expect(starts[0]! - t0).toBeLessThanOrEqual(AGENT_LOG_READ_REST_MS);
  });

  it('draws again only the rows whose entry changed', async () => {
    const log = Array.from({ length: 300 }, (_, i) => entry({ id: `e${i}`, message: `step ${i}`, detail: `细节 ${i}` }));
    const { setLog } = viewer(log);
    await mount();
    const drawn = countRowDraws();
    try {
      // The same 300 entries again (fresh objects from the bridge): no row is drawn.
      await advance(2000);
      expect(drawn.count).toBe(0);
      // One entry's detail changed, one fell off the front, one came: two rows.
      const next = [...log.slice(1), entry({ id: 'e300', message: 'step 300' })];
      next[10] = { ...next[10]!, detail: '新的细节' };
      setLog(next);
      await advance(2000);
      expect(drawn.count).toBe(2);
      expect(all('log-viewer-entry')[10]!.textContent).toContain('新的细节');
      expect(all('log-viewer-entry')[299]!.textContent).toContain('step 300');
      // Selecting an entry draws that row; selecting another draws both.
      drawn.count = 0;
      await click(all('log-viewer-entry')[5]);
      expect(drawn.count).toBe(1);
      await click(all('log-viewer-entry')[6]);
      expect(drawn.count).toBe(3);
      expect(all('log-viewer-entry').map((el) => /entrySelected/.test(el.className)).indexOf(true)).toBe(6);
    } finally {
      drawn.stop();
    }
  });

  it('draws only the rows in view and a margin, spacers standing for the others', async () => {
    const log = Array.from({ length: 300 }, (_, i) => entry({ id: `e${i}`, message: `step ${i}` }));
    const { setLog } = viewer([]);
    await mount();
    // A pane 300 px high; rows not measured count 64 px each (19,200 px in all).
    const pane = q('log-viewer-entries')!;
    layOut(pane, () => 300 * 64, 300);
    setLog(log);
    await advance(2000);
    const ids = () => all('log-viewer-entry').map((el) => el.dataset['entryId']);
    const spacers = () => [...pane.querySelectorAll<HTMLElement>('[aria-hidden="true"]')].map((el) => el.style.height);
    // Scrolled to the end: the last rows, up to 400 px above the view.
    expect(ids()).toEqual(Array.from({ length: 11 }, (_, i) => `e${289 + i}`));
    expect(spacers()).toEqual([`${289 * 64}px`, '0px']);
    expect(pane.scrollTop).toBe(300 * 64);

    // A read bringing 100 new entries draws only the rows now in view.
    const drawn = countRowDraws();
    try {
      const next = [...log.slice(100), ...Array.from({ length: 100 }, (_, i) => entry({ id: `n${i}`, message: `new ${i}` }))];
      setLog(next);
      await advance(2000);
      expect(drawn.count).toBe(11);
      expect(ids()).toEqual(Array.from({ length: 11 }, (_, i) => `n${89 + i}`));
      expect(q('log-viewer-count')!.textContent).toBe('300 条');

      // Scrolled to the top: the first rows and the margin below them.
      pane.scrollTop = 0;
      await act(() => void pane.dispatchEvent(new Event('scroll')));
      expect(ids()).toEqual(Array.from({ length: 11 }, (_, i) => `e${100 + i}`));
      expect(spacers()).toEqual(['0px', `${289 * 64}px`]);
      // Scrolled up, a read keeps the view where it is and its rows drawn once.
      drawn.count = 0;
      setLog([...next.slice(1), entry({ id: 'n100', message: 'new 100' })]);
      await advance(2000);
      expect(pane.scrollTop).toBe(0);
      expect(ids()).toEqual(Array.from({ length: 11 }, (_, i) => `e${101 + i}`));
      expect(drawn.count).toBe(1);
      // A row drawn from the window opens as before.
      await click(all('log-viewer-entry')[0]);
      expect(title()).toContain('step 101');
    } finally {
      drawn.stop();
    }
  });

  it('keeps the list when a load fails', async () => {
    const { bridge } = viewer([entry({ message: 'kept' })]);
    await mount();
    bridge.fail('get_agent_log_entries', 'boom');
    await advance(2000);
    expect(all('log-viewer-entry')).toHaveLength(1);
  });

  it('stops polling and listening when the screen goes away', async () => {
    const { bridge } = viewer();
    await mount();
    act(() => render(null, host.root));
    await advance(10_000);
    expect(bridge.callsOf('get_agent_log_entries')).toHaveLength(1);
    expect(bridge.callsOf('list_runtime_logs')).toHaveLength(1);
    expect(bridge.listenerCount('companion-agent-log') + bridge.listenerCount('companion-chat-steps')).toBe(0);
  });
});

describe('LogViewer opening entries', () => {
  it('opens a diff, a named file or the text', async () => {
    const log = [
      entry({ id: 'diff', step: 'tool_result', message: '改动', detail: '--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@' }),
      entry({ id: 'file', step: 'tool', message: '读取 docs/a.md（第 1 行）' }),
      entry({ id: 'text', step: 'plan', message: '先看看目录结构，然后再决定下一步要做的事情，包括读取文件和写入修改', detail: '计划详情' }),
    ];
    const { bridge } = viewer(log);
    await mount();
    const [diff, file, text] = all('log-viewer-entry');

    await click(diff);
    expect([title(), content(), q('log-viewer-content')!.dataset.kind]).toEqual(['结果 · task-012', log[0]!.detail, 'diff']);
    expect(diff!.className).toMatch(/entrySelected/);

    await click(file);
    expect(bridge.callsOf('read_workspace_file_content').at(-1)!.args).toEqual({ relPath: 'docs/a.md', maxChars: 200000 });
    expect([title(), content(), q('log-viewer-content')!.dataset.kind]).toEqual(['docs/a.md', '<b>docs/a.md</b>', 'file']);
    expect(all('log-viewer-entry').some((el) => /entrySelected/.test(el.className))).toBe(false);
    // File text is text: nothing of it became markup.
    expect(q('log-viewer-content')!.querySelector('b')).toBeNull();

    await click(text);
    expect([title(), content(), q('log-viewer-content')!.dataset.kind]).toEqual([
      `规划 · ${log[2]!.message.slice(0, 48)}`,
      '计划详情',
      'log',
    ]);
  });

  it('shows only the answer to the latest request in the content pane', async () => {
    const { bridge } = viewer([entry({ id: 'slow', message: '读取 slow.md' }), entry({ id: 'fast', message: '读取 fast.md' })]);
    const pending: Record<string, () => void> = {};
    bridge.answer(
      'read_workspace_file_content',
      (args) =>
        new Promise((resolve) => {
          pending[args.relPath] = () => resolve({ path: `/ws/${args.relPath}`, rel: args.relPath, content: `text of ${args.relPath}`, truncated: false });
        }),
    );
    await mount();
    const [slow, fast] = all('log-viewer-entry');
    await click(slow);
    await click(fast);
    pending['fast.md']!();
    await settle();
    expect([title(), content()]).toEqual(['fast.md', 'text of fast.md']);
    pending['slow.md']!();
    await settle();
    expect([title(), content()]).toEqual(['fast.md', 'text of fast.md']);
    expect(host.root.textContent).not.toContain('加载中…');
  });

  it('puts a read failure into the pane under the requested path', async () => {
    const { bridge } = viewer([entry({ message: '读取 ../etc/passwd' })]);
    bridge.fail('read_workspace_file_content', '路径超出工作区');
    await mount();
    await click(all('log-viewer-entry')[0]);
    expect([title(), content()]).toEqual(['../etc/passwd', '路径超出工作区']);
  });
});

describe('LogViewer left column', () => {
  it('builds the workspace tree lazily and opens files', async () => {
    const { bridge } = viewer();
    await mount();
    expect(all('log-viewer-tree-folder').map((el) => el.textContent)).toEqual(['▸📁docs', '▸📁empty']);
    await click(all('log-viewer-tree-folder')[0]);
    await click(all('log-viewer-tree-folder')[1]);
    expect(host.root.textContent).toContain('（空目录）');
    const file = all('log-viewer-tree-file').find((el) => el.title === 'docs/a.md');
    expect(file!.style.paddingLeft).toBe('36px');
    await click(file);
    expect(title()).toBe('docs/a.md');
    expect(all('log-viewer-tree-file').find((el) => el.title === 'docs/a.md')!.className).toMatch(/selected/);
    // Closing and opening again keeps the loaded children.
    await click(all('log-viewer-tree-folder')[0]);
    await click(all('log-viewer-tree-folder')[0]);
    expect(bridge.callsOf('list_workspace_dir_entries').map((c) => c.args.relPath)).toEqual(['', 'docs', 'empty']);
  });

  it('says so when no workspace is set', async () => {
    for (const answer of ['empty', 'fail'] as const) {
      act(() => render(null, host.root));
      const { bridge } = viewer();
      if (answer === 'empty') bridge.answer('list_workspace_dir_entries', []);
      else bridge.fail('list_workspace_dir_entries', '工作区不存在');
      await mount();
      expect(host.root.querySelector('.log-viewer-left')!.textContent, answer).toContain('未设置工作区或目录为空');
    }
  });

  it('lists the runtime logs with their sizes and opens their tails', async () => {
    const { bridge } = viewer();
    await mount();
    await click(q('log-viewer-tab-system'));
    expect(all('log-viewer-runtime-log').map((el) => el.textContent)).toEqual(['daemon.log1 KB', 'service.log0 KB']);
    await click(all('log-viewer-runtime-log')[0]);
    expect(bridge.callsOf('read_runtime_log')[0]!.args).toEqual({ path: '/home/u/.ruzo-vuzuz/logs/daemon.log', tailLines: 500 });
    expect(content()).toBe('tail of /home/u/.ruzo-vuzuz/logs/daemon.log (500)');
    bridge.fail('list_runtime_logs', 'HOME not set');
    await advance(8000);
    expect(host.root.querySelector('.log-viewer-left')!.textContent).toContain('暂无系统日志');
    await click(q('log-viewer-tab-workspace'));
    expect(all('log-viewer-tree-folder')).toHaveLength(2);
  });
});

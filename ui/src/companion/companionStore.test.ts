import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentReply } from '../shared/records';
import type { FakeBridge } from '../testing/fakeBridge';
import { FakeBridge as Bridge, installFakeBridge } from '../testing/fakeBridge';
import type { CompanionState } from './companionStore';
import { CompanionStore } from './companionStore';
import type { StoredMode } from './modes';

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const reply = (ok: boolean, text = ''): AgentReply => ({ ok, reply: text, steps: [], task_id: 't1' });
const UNREACHABLE =
  'Agent 服务不可用，请确认后台 Daemon 已启动：error sending request for url (http://127.0.0.1:18766/agent/chat): connection refused';

let bridge: FakeBridge;
let store: CompanionStore;
let pendingChat: Deferred<AgentReply>;

async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  bridge = installFakeBridge({ label: 'companion' });
  pendingChat = deferred<AgentReply>();
  bridge.answer('companion_send_message', () => pendingChat.promise);
  bridge.answer('show_task_toast', null);
  bridge.answer('companion_automation_consent_response', (a) => ({ ok: true, request_id: a.requestId, granted: a.granted }));
  store = fresh();
});

function fresh(): CompanionStore {
  const created = new CompanionStore();
  stopEvents?.();
  stopEvents = created.listenToEvents();
  return created;
}

let stopEvents: (() => void) | undefined;

afterEach(() => {
  stopEvents?.();
  stopEvents = undefined;
  store.dispose();
  Bridge.uninstall();
  vi.useRealTimers();
});

function type(text: string): void {
  store.update({ text });
}

function toasts() {
  return bridge.callsOf('show_task_toast').map((c) => c.args);
}

describe('the state', () => {
  it('tells its listeners every update with the whole state at once; after dispose nothing changes and nobody hears', () => {
    const heard: [string, string, boolean][] = [];
    const stop = store.subscribe((state) => heard.push([state.text, state.taskHint, state.consentOpen]));
    type('你好');
    store.update({ taskHint: '提示' });
    // A patch that changes nothing is still told: the screen redraws from it.
    store.update({});
    stop();
    type('没人听');
    const late: string[] = [];
    store.subscribe((state) => late.push(state.text));
    store.dispose();
    store.update({ text: '晚了' });
    store.finishTask(true);
    expect(late).toEqual([]);
    expect(heard).toEqual([
      ['你好', '', false],
      ['你好', '提示', false],
      ['你好', '提示', false],
    ]);
    expect([store.state.text, store.get().mode]).toEqual(['没人听', 'resting']);
  });
});

describe('a typed task', () => {
  it('waits, executes, completes for 1800 ms and shows one toast', async () => {
    type('  打开 记事本 ');
    store.submitTask('');
    expect(store.state.mode).toBe('waiting');
    expect(store.state.text).toBe('');
    expect(store.state.taskHint).toBe('打开 记事本');
    await settle(150);
    expect(store.state.mode).toBe('executing');
    expect(bridge.callsOf('companion_send_message').map((c) => c.args)).toEqual([
      { text: '打开 记事本', imagePaths: [], filePaths: [] },
    ]);
    pendingChat.resolve(reply(true, '  已打开  '));
    await settle();
    expect(store.state.mode).toBe('completed');
    expect(store.state.taskInFlight).toBe(false);
    expect(toasts()).toEqual([{ title: 'Zavad · 任务完成', body: '已打开', ok: true }]);
    await settle(1799);
    expect(store.state.mode).toBe('completed');
    await settle(1);
    expect(store.state.mode).toBe('resting');
  });

  it('orders of the daemon events and the answer: each task completes, toasts once', async () => {
    await settle();
    type('任务');
    store.submitTask('');
    await settle(150);
    // The daemon reports the end first; the command answers later.
    bridge.emit('companion-chat-done', { message_id: 't1', utterance_id: '', ok: true });
    expect(store.state.mode).toBe('completed');
    expect(store.state.taskInFlight).toBe(false);
    expect(toasts()).toEqual([]);
    await settle(1000);
    // Progress during `completed` changes the hint and keeps the mode.
    store.onTaskProgress({ task_id: 't1', step: 'tool', message: ' 收尾 ' });
    expect(store.state.mode).toBe('completed');
    expect(store.state.taskHint).toBe('收尾');
    pendingChat.resolve(reply(true, '好了'));
    await settle();
    expect(toasts()).toHaveLength(1);
    // The answer shows `completed` for a further 1800 ms.
    await settle(1799);
    expect(store.state.mode).toBe('completed');
    await settle(1);
    expect(store.state.mode).toBe('resting');
    // A second completion finds nothing to end.
    bridge.emit('companion-chat-done', { message_id: 't1', utterance_id: '', ok: false });
    expect(store.state.mode).toBe('resting');
  });

  it('keeps the mode it ended in when the answer comes within the short wait', async () => {
    type('快');
    store.submitTask('');
    pendingChat.resolve(reply(false));
    await settle(10);
    expect(store.state.mode).toBe('resting');
    await settle(200);
    expect(store.state.mode).toBe('resting');
    expect(toasts()).toEqual([{ title: 'Zavad · 任务失败', body: '任务执行失败。', ok: false }]);
  });

  it('shows the rejection in a failure toast and returns at once', async () => {
    bridge.fail('companion_send_message', 'Agent 任务超时');
    type('慢任务');
    store.submitTask('');
    await settle(150);
    expect(store.state.mode).toBe('resting');
    expect(store.state.taskInFlight).toBe(false);
    expect(toasts()).toEqual([
      { title: 'Zavad · 任务失败', body: '发送任务失败：Agent 任务超时。文字已留在输入框，可再次发送。', ok: false },
    ]);
    expect(store.state.text).toBe('慢任务');
  });

  it.each([
    {
      name: 'while a restart of the services runs',
      before: () => bridge.emit('companion-services-restarting', { restarting: true }),
      during: () => {},
      error: UNREACHABLE,
      body: '发送任务失败：服务正在重启。文字已留在输入框，重启完成后可再次发送。',
    },
    {
      name: 'when a restart began and ended while it was on its way',
      before: () => {},
      during: () => {
        bridge.emit('companion-services-restarting', { restarting: true });
        bridge.emit('companion-services-restarting', { restarting: false });
      },
      error: UNREACHABLE,
      body: '发送任务失败：服务正在重启。文字已留在输入框，重启完成后可再次发送。',
    },
    {
      name: 'with the daemon down',
      before: () => {},
      during: () => {},
      error: UNREACHABLE,
      body: '发送任务失败：Agent 服务不可用，请确认后台 Daemon 已启动。文字已留在输入框，可再次发送。',
    },
    {
      name: 'answered 500',
      before: () => {},
      during: () => {},
      error: 'Daemon HTTP /agent/chat 500 Internal Server Error',
      body: '发送任务失败：服务暂时不可用（500）。文字已留在输入框，可再次发送。',
    },
  ])('keeps the text and images of a task that could not be sent $name, ready to send again', async (c) => {
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const typed = ' 整理 桌面 @a.png ';
    const images = [{ name: 'a.png', path: '/up/1.png' }];
    c.before();
    store.update({ text: typed, images });
    store.submitTask('');
    expect(store.state.text).toBe('');
    await settle(150);
    c.during();
    pendingChat.reject(new Error(c.error));
    await settle();

    expect(store.state).toMatchObject({ text: typed, images, mode: 'resting', taskInFlight: false });
    expect(toasts()).toEqual([{ title: 'Zavad · 任务失败', body: c.body, ok: false }]);
    // The transport's own text is for the console, not for the user.
    expect(warned.mock.calls.some((call) => call.includes(c.error))).toBe(true);

    bridge.answer('companion_send_message', reply(true, '好了'));
    store.submitTask('');
    await settle();
    expect(bridge.callsOf('companion_send_message').map((call) => call.args)).toEqual([
      { text: '整理 桌面 @a.png', imagePaths: ['/up/1.png'], filePaths: [] },
      { text: '整理 桌面 @a.png', imagePaths: ['/up/1.png'], filePaths: [] },
    ]);
    expect(store.state.text).toBe('');
  });

  it('sends attachments alone with the default text and counts them in the hint', async () => {
    store.update({ text: 'fix @src/a.ts @src/b.ts', images: [{ name: 'a.png', path: '/up/1.png' }] });
    store.submitTask('/w');
    expect(store.state.taskHint).toBe('fix @src/a.ts @src/b.ts · 2 个文件 · 1 张图片');
    store.dispose();
    store = fresh();
    store.update({ images: [{ name: 'a.png', path: '/up/1.png' }] });
    store.submitTask('');
    expect(store.state.taskHint).toBe('1 张图片');
    expect(bridge.callsOf('companion_send_message').at(-1)?.args).toEqual({
      text: '请分析附件并协助 vibe coding',
      imagePaths: ['/up/1.png'],
      filePaths: [],
    });
  });

  it('keeps text typed while a task runs in the field, unsent', async () => {
    bridge.answer('mkflow_execute', () => new Promise(() => {}));
    const cases: { name: string; start: () => void }[] = [
      {
        name: 'typed task in flight',
        start: () => {
          type('第一');
          store.submitTask('');
        },
      },
      {
        // The daemon ended the flow, but its command has not answered yet.
        name: 'flow ended by the daemon, command pending',
        start: () => {
          type('/login');
          store.submitTask('');
          bridge.emit('companion-mkflow-done', { ok: true, flow: 'login', message: '' });
        },
      },
    ];
    for (const c of cases) {
      store.dispose();
      store = fresh();
      await settle();
      c.start();
      await settle(2000);
      const sent = bridge.callsOf('companion_send_message').length;
      type('第二个任务');
      store.submitTask('');
      expect(store.state.text, c.name).toBe('第二个任务');
      expect(bridge.callsOf('companion_send_message'), c.name).toHaveLength(sent);
    }
  });
});

describe('flow and collection commands', () => {
  it('runs them with their defaults; a failure returns the mode at once with the hint kept', async () => {
    await settle();
    bridge.answer('mkflow_collection_run', { ok: true });
    type('/col:daily');
    store.submitTask('');
    expect(store.state.mode).toBe('executing');
    expect(store.state.taskHint).toBe('合集任务：daily');
    await settle();
    expect(bridge.callsOf('mkflow_collection_run').map((c) => c.args)).toEqual([{ id: 'daily', text: '请完成合集任务' }]);
    expect(store.state.mode).toBe('executing');
    bridge.emit('companion-mkflow-done', { ok: false, flow: '', message: '' });
    expect(store.state.mode).toBe('resting');
    expect(store.state.taskHint).toBe('合集任务：daily');

    bridge.fail('mkflow_execute', 'Daemon HTTP /mkflow/execute 500 Internal Server Error');
    bridge.answer('companion_send_message', reply(true));
    type('/login 快速登录');
    store.submitTask('');
    expect(store.state.taskHint).toBe('执行 mkflow: login');
    await settle();
    expect(bridge.callsOf('mkflow_execute').map((c) => c.args)).toEqual([{ flow: 'login', text: '快速登录' }]);
    const sync = bridge.callsOf('companion_send_message').map((c) => String(c.args.text));
    expect(sync[0]?.split('\n')[0]).toBe('[mkflow:login] 快速登录');
    expect(store.state.mode).toBe('resting');
    expect(store.state.taskInFlight).toBe(false);
    expect(toasts()).toEqual([]);
  });

  it.each([
    ['a flow', '/login 快速登录', 'mkflow_execute'],
    ['a collection', '/col:daily 早报', 'mkflow_collection_run'],
  ] as const)('puts the command of %s that could not start back into the field', async (_case, typed, command) => {
    await settle();
    bridge.answer('companion_send_message', reply(true));
    bridge.fail(command, 'Daemon HTTP /mkflow/execute 500 Internal Server Error');
    type(typed);
    store.submitTask('');
    expect(store.state.text).toBe('');
    await settle();
    expect(bridge.callsOf(command)).toHaveLength(1);
    expect(store.state).toMatchObject({ text: typed, mode: 'resting', taskInFlight: false });
  });

  it('ends with the daemon report: success shows completed, messages become the hint', async () => {
    await settle();
    const cases = [
      { ok: true, message: 'done', hint: '任务完成', mode: 'completed' },
      { ok: false, message: ' 找不到窗口 ', hint: '找不到窗口', mode: 'resting' },
      { ok: true, message: '', hint: '任务完成', mode: 'completed' },
    ] as const;
    for (const c of cases) {
      store.update({ mode: 'executing', taskHint: 'before' });
      bridge.emit('companion-mkflow-done', { ok: c.ok, flow: 'f', message: c.message });
      expect(store.state.taskHint, c.message).toBe(c.hint);
      expect(store.state.mode as StoredMode, c.message).toBe(c.mode);
    }
  });
});

describe('task events', () => {
  it('moves the mode from the daemon progress and task starts', () => {
    store.onTaskProgress({ task_id: '', step: '', message: '   ' });
    expect(store.state.mode).toBe('executing');
    expect(store.state.taskHint).toBe('');
    store.update({ mode: 'resting' });
    store.onAgentStarted({ task_id: 'x', text: ' 远程任务 ', channel: 'im' });
    expect(store.state).toMatchObject({ mode: 'executing', taskHint: '远程任务', taskInFlight: false });
    store.update({ mode: 'waiting' });
    store.onAgentStarted({ task_id: 'x', text: '', channel: 'im' });
    expect(store.state.mode).toBe('waiting');
  });

  it('ignores a completion whose id contradicts the pending turn', () => {
    store.update({ mode: 'executing', taskInFlight: true, pendingUtteranceId: 'u1' });
    store.completeTurn(true, 'u2');
    expect(store.state.mode).toBe('executing');
    store.completeTurn(true, 'u1');
    expect(store.state).toMatchObject({ mode: 'completed', taskInFlight: false, pendingUtteranceId: null });
  });

  it('returns to the conversation when a call is on', async () => {
    store.update({ callActive: true, mode: 'executing', taskInFlight: true });
    store.finishTask(true);
    await settle(1800);
    expect(store.state.mode).toBe('conversation');
    store.finishTask(false);
    expect(store.state.mode).toBe('conversation');
  });
});

describe('consent', () => {
  it('shows the request, answers it once, and refuses a request it replaces', async () => {
    await settle();
    bridge.emit('companion-automation-consent', { request_id: '', scope: '', tool: '', message: 'x' });
    expect(store.state.consentOpen).toBe(false);
    bridge.emit('companion-automation-consent', { request_id: 'r1', scope: 's', tool: 't', message: '  ' });
    expect(store.state).toMatchObject({
      consentOpen: true,
      consentRequestId: 'r1',
      consentMessage: 'Cursor 即将接管鼠标和键盘操作，是否允许？',
    });
    bridge.emit('companion-automation-consent', { request_id: 'r2', scope: '', tool: '', message: '移动鼠标？' });
    expect(store.state.consentMessage).toBe('移动鼠标？');
    store.answerConsent(true);
    store.answerConsent(true);
    await settle();
    expect(bridge.callsOf('companion_automation_consent_response').map((c) => c.args)).toEqual([
      { requestId: 'r1', granted: false },
      { requestId: 'r2', granted: true },
    ]);
    expect(store.state).toMatchObject({ consentOpen: false, consentRequestId: null, consentMessage: '' });
  });
});

describe('the daemon connection lost', () => {
  type Start = () => Promise<void>;
  const typedTask: Start = async () => {
    type('整理桌面');
    store.submitTask('');
  };
  const executingTypedTask: Start = async () => {
    await typedTask();
    await settle(150);
  };
  const daemonProgress: Start = async () => {
    bridge.emit('companion-task-progress', { task_id: 'elsewhere', step: 'tool', message: '第 3 步' });
  };
  const progressDuringCall: Start = async () => {
    store.update({ callActive: true, mode: 'conversation' });
    await daemonProgress();
  };
  const flowCommand: Start = async () => {
    type('/login');
    store.submitTask('');
    await settle();
  };
  const voiceTurn: Start = async () => {
    store.update({ callActive: true, mode: 'waiting', taskInFlight: true, pendingUtteranceId: 'u1' });
  };

  it.each<[string, Start, StoredMode, StoredMode]>([
    ['while a typed task waits', typedTask, 'waiting', 'resting'],
    ['while a typed task executes', executingTypedTask, 'executing', 'resting'],
    ["while the daemon's own task streams progress", daemonProgress, 'executing', 'resting'],
    ['while a flow command runs', flowCommand, 'executing', 'resting'],
    ["while the daemon's task runs during a call", progressDuringCall, 'executing', 'conversation'],
    ['while a voice turn waits during a call', voiceTurn, 'waiting', 'conversation'],
  ])('ends the task %s, and a task after the reconnect runs as before', async (_case, start, running, after) => {
    await settle();
    const chats: Deferred<AgentReply>[] = [];
    bridge.answer('companion_send_message', () => {
      chats.push(deferred<AgentReply>());
      return chats[chats.length - 1]!.promise;
    });
    bridge.answer('mkflow_execute', () => new Promise(() => {}));
    await start();
    expect(store.state.mode).toBe(running);

    bridge.emit('companion-socket-closed', {});
    expect(store.state).toMatchObject({
      mode: after,
      taskInFlight: false,
      pendingUtteranceId: null,
      taskHint: 'Daemon 连接已断开',
      connectionLost: true,
    });
    expect(store.busy).toBe(false);
    await settle(2000);
    expect(store.state.mode).toBe(after);

    // The program brought the daemon back; the user types again.
    store.update({ callActive: false, mode: 'resting' });
    const before = chats.length;
    type('再试一次');
    store.submitTask('');
    await settle();
    expect(store.state).toMatchObject({ mode: 'waiting', taskInFlight: true, connectionLost: false, text: '' });
    expect(chats).toHaveLength(before + 1);
    expect(bridge.callsOf('companion_send_message').at(-1)!.args.text).toBe('再试一次');
    await settle(150);
    expect(store.state.mode).toBe('executing');

    // A late answer to the lost task's command ends nothing of the new one.
    for (const lost of chats.slice(0, before)) lost.reject('Agent 服务不可用，请确认后台 Daemon 已启动：connection refused');
    await settle();
    expect(store.state).toMatchObject({ mode: 'executing', taskInFlight: true });

    chats[before]!.resolve(reply(true, '好了'));
    await settle();
    expect(store.state).toMatchObject({ mode: 'completed', taskInFlight: false });
    expect(toasts().at(-1)).toEqual({ title: 'Zavad · 任务完成', body: '好了', ok: true });
  });

  it.each<[string, Partial<CompanionState>]>([
    ['resting', { mode: 'resting' }],
    ['completed', { mode: 'completed' }],
    ['in a call between turns', { mode: 'conversation', callActive: true }],
  ])('changes nothing while %s', (_case, state) => {
    store.update({ ...state, taskHint: '上一个任务' });
    const before = store.state;
    bridge.emit('companion-socket-closed', {});
    expect(store.state).toEqual(before);
  });
});

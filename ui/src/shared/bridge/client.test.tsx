import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { AgentReply } from '../records';
import { FakeBridge, installFakeBridge } from '../../testing/fakeBridge';
import { invoke, useEvent } from './client';
import type { EventPayload } from './events';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => FakeBridge.uninstall());

describe('invoke', () => {
  it('sends the camelCase arguments as given and resolves with the typed result', async () => {
    const reply: AgentReply = { ok: true, reply: '好的', steps: [{ step: 'tool', message: 'm' }], task_id: 't1' };
    const bridge = installFakeBridge({ label: 'companion' }).answer('companion_send_message', reply);
    const answer = await invoke('companion_send_message', { text: '你好', imagePaths: ['/a.png'] });
    expect(answer.reply).toBe('好的');
    expect(bridge.calls).toEqual([{ name: 'companion_send_message', args: { text: '你好', imagePaths: ['/a.png'] } }]);
  });

  it('sends an empty object for commands without arguments', async () => {
    const bridge = installFakeBridge().answer('get_agent_log_entries', []).answer('app_exit', null);
    await invoke('get_agent_log_entries');
    await invoke('app_exit');
    expect(bridge.calls.map((c) => c.args)).toEqual([{}, {}]);
  });
});

// Compile-time checks of the command map; `tsc` fails when a line stops being an error.
export function typeChecks(): void {
  // @ts-expect-error an unknown command name
  void invoke('get_service_statu');
  // @ts-expect-error a required argument is missing
  void invoke('open_external_url');
  // @ts-expect-error arguments are camelCase
  void invoke('read_runtime_log', { path: '/x', tail_lines: 10 });
  // @ts-expect-error a flag must be a boolean
  void invoke('show_task_toast', { title: 't', body: 'b', ok: 'true' });
}

function Listener({ seen }: { seen: EventPayload<'companion-chat-done'>[] }) {
  useEvent('companion-chat-done', (payload) => seen.push(payload));
  return <span />;
}

describe('useEvent', () => {
  it('listens while the component is mounted and stops when it goes away', async () => {
    const bridge = installFakeBridge({ label: 'companion' });
    const root = document.createElement('div');
    const seen: EventPayload<'companion-chat-done'>[] = [];
    act(() => render(<Listener seen={seen} />, root));
    await flush();
    bridge.emit('companion-chat-done', { message_id: 'a', utterance_id: 'a', ok: true });
    act(() => render(null, root));
    await flush();
    bridge.emit('companion-chat-done', { message_id: 'b', utterance_id: 'b', ok: false });
    expect(seen.map((p) => p.message_id)).toEqual(['a']);
    expect(bridge.listenerCount('companion-chat-done')).toBe(0);
  });
});

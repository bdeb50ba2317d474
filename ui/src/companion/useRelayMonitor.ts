// In the agent modes that relay through Cursor, the pill shows while the
// relay waits for the user, with the time it has left.

import { useEffect, useState } from 'preact/hooks';
import { invoke, subscribe } from '../shared/bridge/client';
import { relayHint } from './modes';

export const RELAY_POLL_MS = 4000;

export function relayMonitorEnabled(agentMode: string): boolean {
  return agentMode === 'mcp' || agentMode === 'cursor';
}

export function useRelayMonitor(agentMode: string): { monitoring: boolean; monitorHint: string } {
  const [state, setState] = useState({ monitoring: false, monitorHint: '' });
  const enabled = relayMonitorEnabled(agentMode);

  useEffect(() => {
    setState({ monitoring: false, monitorHint: '' });
    if (!enabled) return;
    let live = true;
    const poll = (): void => {
      invoke('companion_relay_status').then(
        (status) => {
          if (!live) return;
          const waiting = status?.cursor_waiting === true;
          setState({ monitoring: waiting, monitorHint: waiting ? relayHint(status.watch_remaining_sec) : '' });
        },
        () => {
          if (live) setState({ monitoring: false, monitorHint: '' });
        },
      );
    };
    poll();
    const interval = setInterval(poll, RELAY_POLL_MS);
    const stop = subscribe('companion-agent-wait', (payload) => {
      if (!live) return;
      const waiting = payload?.waiting === true;
      setState({ monitoring: waiting, monitorHint: waiting ? relayHint(payload.remaining_sec) : '' });
    });
    return () => {
      live = false;
      clearInterval(interval);
      stop();
    };
  }, [enabled]);

  return enabled ? state : { monitoring: false, monitorHint: '' };
}

// The typed client every screen uses: commands and events checked against
// the maps in commands.ts and events.ts.

import { useEffect, useRef } from 'preact/hooks';
import type { CommandArgsParam, CommandName, CommandResult } from './commands';
import type { EventName, EventPayload } from './events';
import type { Unlisten } from './pageApi';
import { invokeRaw, listenRaw, subscribeRaw } from './transport';

export { BRIDGE_UNAVAILABLE, convertFileSrc, currentWindow, errorText, isInsideShell, openDialog, windowLabel, windowTitle } from './transport';
export type { CommandArgs, CommandName, CommandResult, Commands } from './commands';
export type { EventName, EventPayload, Events } from './events';

/** Invokes one of the shell's commands; rejects with the command's error text. */
export function invoke<K extends CommandName>(name: K, ...args: CommandArgsParam<K>): Promise<CommandResult<K>> {
  const [payload] = args;
  return invokeRaw<CommandResult<K>>(name, (payload ?? {}) as Record<string, unknown>);
}

/** Listens to an event; resolves with the function that stops listening. */
export function listen<E extends EventName>(name: E, handler: (payload: EventPayload<E>) => void): Promise<Unlisten> {
  return listenRaw<EventPayload<E>>(name, handler);
}

/** Listens to an event and returns at once the function that stops listening. */
export function subscribe<E extends EventName>(name: E, handler: (payload: EventPayload<E>) => void): () => void {
  return subscribeRaw<EventPayload<E>>(name, handler);
}

/**
 * Listens to an event for as long as the component is mounted. The latest
 * handler is called, so it may close over fresh state without re-listening.
 */
export function useEvent<E extends EventName>(name: E, handler: (payload: EventPayload<E>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe(name, (payload) => latest.current(payload)), [name]);
}

// The two local services the pages call over HTTP themselves: the agent
// daemon and the TTS proxy. Their ports come from the shell (which applies
// the same environment rules it follows for its own requests); without them
// the defaults hold. Every direct request of a screen goes through here.

import { localServicePort } from './bridge/transport';

export const DEFAULT_DAEMON_PORT = 18766;
export const DEFAULT_TTS_PORT = 8896;

/** `http://127.0.0.1:{port}` of the agent daemon. */
export function daemonBase(): string {
  return `http://127.0.0.1:${localServicePort('daemon') ?? DEFAULT_DAEMON_PORT}`;
}

/** `http://127.0.0.1:{port}` of the TTS proxy. */
export function ttsBase(): string {
  return `http://127.0.0.1:${localServicePort('tts') ?? DEFAULT_TTS_PORT}`;
}

export function daemonUrl(path: string): string {
  return daemonBase() + path;
}

export function ttsUrl(path: string): string {
  return ttsBase() + path;
}

export interface RequestOptions {
  signal?: AbortSignal;
}

/** POSTs a JSON body; resolves with the response whatever its status, rejects when the service cannot be reached. */
export function postJson(url: string, body: unknown, options: RequestOptions = {}): Promise<Response> {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal: options.signal,
  });
}

/** GETs binary content, bypassing the browser cache; rejects on a non-2xx status. */
export async function getBinary(url: string, options: RequestOptions = {}): Promise<Blob> {
  const response = await fetch(url, { method: 'GET', cache: 'no-store', signal: options.signal });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return response.blob();
}

/** Reads a response body as JSON; null when it is not JSON. */
export async function readJson<T>(response: Response): Promise<T | null> {
  try {
    return (await response.json()) as T;
  } catch {
    return null;
  }
}

export interface AbortHandle {
  readonly signal: AbortSignal;
  /** Stops the timer; the request goes on without a time limit. */
  clear(): void;
  /** Whether the time limit ended the request. */
  timedOut(): boolean;
}

/** An abort signal that fires after `ms`; clear() it once the request settled. */
export function abortAfter(ms: number): AbortHandle {
  const controller = new AbortController();
  let fired = false;
  const timer = setTimeout(() => {
    fired = true;
    controller.abort();
  }, ms);
  return {
    signal: controller.signal,
    clear: () => clearTimeout(timer),
    timedOut: () => fired,
  };
}

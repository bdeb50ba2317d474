// The one module that reaches the page API the desktop shell injects
// (`window.__RUZO__`). It turns every rejection into the plain error text the
// screens show, and makes listening safe for components that unmount before
// the shell has confirmed the listener.

import type {
  Monitor,
  OpenDialogOptions,
  PageEvent,
  PhysicalPosition,
  PhysicalSize,
  PositionArg,
  RuzoPageApi,
  SizeArg,
  Unlisten,
} from './pageApi';

declare global {
  interface Window {
    __RUZO__?: RuzoPageApi;
  }
}

/** The rejection text when the page runs outside a window of the program. */
export const BRIDGE_UNAVAILABLE = 'page bridge unavailable';

function pageApi(): RuzoPageApi | null {
  if (typeof window === 'undefined') return null;
  const api = window.__RUZO__;
  if (api === null || typeof api !== 'object' || typeof api.label !== 'string') return null;
  return api;
}

/** A port the shell handed to the page, if it is a valid one. */
export function localServicePort(service: 'daemon' | 'tts'): number | null {
  const value = pageApi()?.services?.[service];
  return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 65535 ? value : null;
}

/** Whether the page runs inside a window of the program. */
export function isInsideShell(): boolean {
  return pageApi() !== null;
}

/** The label of the window showing this page, or null outside the program. */
export function windowLabel(): string | null {
  return pageApi()?.label ?? null;
}

/**
 * The title of the window showing this page, as the window system shows it;
 * the document's own title outside the program.
 */
export function windowTitle(): string {
  const title = pageApi()?.title;
  if (typeof title === 'string') return title;
  return typeof document === 'undefined' ? '' : document.title;
}

/** The text of a rejection, whatever shape it arrived in. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === 'object') {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === 'string') return message;
    try {
      return JSON.stringify(reason);
    } catch {
      // An object that cannot be written as JSON still gets a text below.
    }
  }
  return String(reason);
}

/** Runs a call on the page API; rejects with a text only. */
function call<T>(body: (api: RuzoPageApi) => Promise<T>): Promise<T> {
  const api = pageApi();
  if (api === null) return Promise.reject(BRIDGE_UNAVAILABLE);
  try {
    return Promise.resolve(body(api)).then(
      (value) => value,
      (reason: unknown) => Promise.reject(errorText(reason)),
    );
  } catch (thrown) {
    return Promise.reject(errorText(thrown));
  }
}

/** Invokes a command or built-in operation by name; resolves with its JSON result, rejects with its error text. */
export function invokeRaw<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((api) => api.invoke<T>(name, args));
}

function stopQuietly(event: string, stop: Unlisten): void {
  try {
    const settled: unknown = stop();
    if (settled instanceof Promise) {
      settled.catch((reason: unknown) => console.error(`[bridge] unlisten ${event} failed:`, errorText(reason)));
    }
  } catch (thrown) {
    console.error(`[bridge] unlisten ${event} failed:`, errorText(thrown));
  }
}

function guarded<T>(event: string, handler: (payload: T) => void): (e: PageEvent<T>) => void {
  return (e) => {
    try {
      handler(e.payload);
    } catch (thrown) {
      // One failing handler must not keep the batch's other events from their listeners.
      console.error(`[bridge] ${event} handler failed:`, thrown);
    }
  };
}

/**
 * Listens to a named event; resolves once the shell has registered the
 * listener, with a function that stops it (calling it again does nothing).
 */
export function listenRaw<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return call((api) => api.listen<T>(event, guarded(event, handler))).then((stop) => {
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      stopQuietly(event, stop);
    };
  });
}

/**
 * Listens to a named event and returns at once a function that ends the
 * listening, even when called before the shell has confirmed the listener.
 * Nothing reaches the handler after that function ran. A failure to listen
 * is written to the console.
 */
export function subscribeRaw<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let active = true;
  let stop: Unlisten | null = null;
  listenRaw<T>(event, (payload) => {
    if (active) handler(payload);
  }).then(
    (unlisten) => {
      if (active) stop = unlisten;
      else unlisten();
    },
    (reason: unknown) => console.error(`[bridge] listen ${event} failed:`, errorText(reason)),
  );
  return () => {
    if (!active) return;
    active = false;
    if (stop !== null) stop();
    stop = null;
  };
}

/** The built-in operations on this page's own window. */
export const currentWindow = {
  scaleFactor: (): Promise<number> => call((api) => api.window.scaleFactor()),
  innerPosition: (): Promise<PhysicalPosition> => call((api) => api.window.innerPosition()),
  outerPosition: (): Promise<PhysicalPosition> => call((api) => api.window.outerPosition()),
  innerSize: (): Promise<PhysicalSize> => call((api) => api.window.innerSize()),
  outerSize: (): Promise<PhysicalSize> => call((api) => api.window.outerSize()),
  currentMonitor: (): Promise<Monitor | null> => call((api) => api.window.currentMonitor()),
  primaryMonitor: (): Promise<Monitor | null> => call((api) => api.window.primaryMonitor()),
  availableMonitors: (): Promise<Monitor[]> => call((api) => api.window.availableMonitors()),
  setSize: (size: SizeArg): Promise<void> => call((api) => api.window.setSize(size)),
  setPosition: (position: PositionArg): Promise<void> => call((api) => api.window.setPosition(position)),
  startDragging: (): Promise<void> => call((api) => api.window.startDragging()),
  setIgnoreCursorEvents: (ignore: boolean): Promise<void> =>
    call((api) => api.window.setIgnoreCursorEvents(ignore)),
  close: (): Promise<void> => call((api) => api.window.close()),
  isVisible: (): Promise<boolean> => call((api) => api.window.isVisible()),
  isFocused: (): Promise<boolean> => call((api) => api.window.isFocused()),
};

/** The native open dialog: a path, several paths, or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return call((api) => api.dialog.open(options));
}

/** The URL under which the page may show a local file of the asset scope; null outside the program. */
export function convertFileSrc(path: string): string | null {
  return pageApi()?.convertFileSrc(path) ?? null;
}

// An in-memory stand-in for the page API the desktop shell injects, for UI
// tests: scripted command answers, recorded calls, events emitted on demand
// and the shell's permission rules for built-in operations. Values cross it
// as JSON, as they do over the real bridge.

import type { CommandArgs, CommandName, CommandResult } from '../shared/bridge/commands';
import type { EventName, EventPayload } from '../shared/bridge/events';
import type { LocalServicePorts, PageEvent, RuzoPageApi, Unlisten } from '../shared/bridge/pageApi';

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeBridgeOptions {
  /** The window label the page sees. */
  label?: string;
  /** The window title the page sees (absent: none handed, as from an older shell). */
  title?: string;
  /** Apply the shell's permission rules to built-in operations (on by default). */
  acl?: boolean;
  /** Ports of the local services the shell hands the page (absent: none handed). */
  services?: LocalServicePorts;
}

// Window labels whose local pages may use built-in operations.
const GRANTED_LABELS = [
  /^companion$/,
  /^draw-overlay$/,
  /^dsh-web$/,
  /^entry$/,
  /^zova-ui-plugin-.*$/,
  /^log-viewer$/,
  /^settings$/,
  /^task-toast-.*$/,
  /^vivi-portal$/,
];

// Built-in operations the page API offers that no window is granted.
const REFUSED_BUILTINS = new Set(['window:close', 'window:set_ignore_cursor_events']);

// What an unscripted built-in operation answers: one ordinary 1920 x 1080 screen, a
// shown and focused window, a cancelled dialog. Names not listed are unknown to the
// shell and refused like any operation outside the permission table.
const BUILTIN_DEFAULTS: Record<string, unknown> = {
  'window:scale_factor': 1,
  'window:inner_position': { x: 0, y: 0 },
  'window:outer_position': { x: 0, y: 0 },
  'window:inner_size': { width: 800, height: 600 },
  'window:outer_size': { width: 800, height: 600 },
  'window:current_monitor': null,
  'window:primary_monitor': null,
  'window:available_monitors': [],
  'window:set_size': null,
  'window:set_position': null,
  'window:start_dragging': null,
  'window:is_visible': true,
  'window:is_focused': true,
  'event:listen': null,
  'event:unlisten': null,
  'event:emit': null,
  'event:emit_to': null,
  'dialog:open': null,
  'shell:open': null,
};

function wire<T>(value: T): T {
  return value === undefined ? (null as T) : (JSON.parse(JSON.stringify(value)) as T);
}

export class FakeBridge {
  readonly calls: RecordedCall[] = [];
  readonly api: RuzoPageApi;
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<(e: PageEvent) => void>>();
  private readonly acl: boolean;
  private readonly label: string;
  private readonly services: LocalServicePorts | undefined;
  private readonly title: string | undefined;

  constructor(options: FakeBridgeOptions = {}) {
    this.label = options.label ?? 'settings';
    this.acl = options.acl ?? true;
    this.services = options.services;
    this.title = options.title;
    this.api = this.buildApi();
  }

  /** Scripts the answer of a command: a value, or a function of the arguments (it may throw a text or return a promise). */
  answer<K extends CommandName>(
    name: K,
    answer: CommandResult<K> | ((args: CommandArgs<K>) => CommandResult<K> | Promise<CommandResult<K>>),
  ): this {
    const fn: Answer =
      typeof answer === 'function'
        ? (args) => (answer as (a: CommandArgs<K>) => unknown)(args as CommandArgs<K>)
        : () => answer;
    this.answers.set(name, fn);
    return this;
  }

  /** Scripts a command to reject with an error text. */
  fail(name: string, text: string): this {
    this.answers.set(name, () => {
      throw text;
    });
    return this;
  }

  /** Scripts a built-in operation such as "window:outer_position" or "dialog:open". */
  answerBuiltin(name: string, answer: unknown): this {
    this.answers.set(name, typeof answer === 'function' ? (answer as Answer) : () => answer);
    return this;
  }

  /** Delivers an event to the page's listeners as the shell would; answers how many handlers it reached. */
  emit<E extends EventName>(event: E, payload: EventPayload<E>): number {
    const handlers = [...(this.listeners.get(event) ?? [])];
    for (const handler of handlers) handler({ event, payload: wire(payload) });
    return handlers.length;
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(name: string): RecordedCall[] {
    return this.calls.filter((c) => c.name === name);
  }

  install(): this {
    Object.defineProperty(window, '__RUZO__', { value: this.api, configurable: true, writable: false });
    return this;
  }

  static uninstall(): void {
    delete (window as { __RUZO__?: unknown }).__RUZO__;
  }

  private refusal(name: string): string | null {
    if (!name.includes(':')) return null;
    if (!(name in BUILTIN_DEFAULTS) && !REFUSED_BUILTINS.has(name) && !this.answers.has(name)) {
      return `Command ${name} not allowed by ACL`;
    }
    if (!this.acl) return null;
    if (REFUSED_BUILTINS.has(name)) return `Command ${name} not allowed by ACL`;
    if (!GRANTED_LABELS.some((pattern) => pattern.test(this.label))) return `Command ${name} not allowed by ACL`;
    return null;
  }

  private async invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const sent = wire(args);
    this.calls.push({ name, args: sent });
    // Answers arrive asynchronously over the real bridge, never in the caller's turn.
    await Promise.resolve();
    const refused = this.refusal(name);
    if (refused !== null) throw refused;
    const answer = this.answers.get(name);
    if (answer !== undefined) return wire(await answer(sent));
    if (name in BUILTIN_DEFAULTS) return wire(BUILTIN_DEFAULTS[name]);
    throw `Command ${name} not found`;
  }

  private async listen(event: string, handler: (e: PageEvent) => void): Promise<Unlisten> {
    const refused = this.refusal('event:listen');
    if (refused !== null) {
      this.calls.push({ name: 'event:listen', args: { event } });
      throw refused;
    }
    this.calls.push({ name: 'event:listen', args: { event } });
    await Promise.resolve();
    let set = this.listeners.get(event);
    if (set === undefined) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // A wrapper per listen call, so listening twice with one handler gives two registrations.
    const registration = (e: PageEvent): void => handler(e);
    set.add(registration);
    return () => {
      this.calls.push({ name: 'event:unlisten', args: { event } });
      this.listeners.get(event)?.delete(registration);
    };
  }

  private buildApi(): RuzoPageApi {
    const op = <T>(name: string, args: Record<string, unknown> = {}): Promise<T> =>
      this.invoke(name, args) as Promise<T>;
    const api: RuzoPageApi = {
      label: this.label,
      ...(this.title !== undefined ? { title: this.title } : {}),
      ...(this.services !== undefined ? { services: this.services } : {}),
      invoke: <T>(name: string, args?: Record<string, unknown>) => op<T>(name, args),
      listen: <T>(event: string, handler: (e: PageEvent<T>) => void) =>
        this.listen(event, handler as (e: PageEvent) => void),
      window: {
        scaleFactor: () => op('window:scale_factor'),
        innerPosition: () => op('window:inner_position'),
        outerPosition: () => op('window:outer_position'),
        innerSize: () => op('window:inner_size'),
        outerSize: () => op('window:outer_size'),
        currentMonitor: () => op('window:current_monitor'),
        primaryMonitor: () => op('window:primary_monitor'),
        availableMonitors: () => op('window:available_monitors'),
        setSize: (size) => op('window:set_size', { ...size }),
        setPosition: (position) => op('window:set_position', { ...position }),
        startDragging: () => op('window:start_dragging'),
        setIgnoreCursorEvents: (ignore) => op('window:set_ignore_cursor_events', { ignore }),
        close: () => op('window:close'),
        isVisible: () => op('window:is_visible'),
        isFocused: () => op('window:is_focused'),
      },
      dialog: { open: (options) => op('dialog:open', { options }) },
      shell: { open: (url) => op('shell:open', { url }) },
      convertFileSrc: (path) => `ruzo-asset://localhost/${encodeURIComponent(path)}`,
    };
    return Object.freeze(api);
  }
}

/** Installs a fresh fake bridge as the page's `__RUZO__`. */
export function installFakeBridge(options: FakeBridgeOptions = {}): FakeBridge {
  return new FakeBridge(options).install();
}

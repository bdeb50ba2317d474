// Types of the object the desktop shell injects into our pages at document
// start. Only transport.ts reaches the object itself; everything else goes
// through the typed client.

export type Unlisten = () => void;

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface Monitor {
  name: string | null;
  position: PhysicalPosition;
  size: PhysicalSize;
  scaleFactor: number;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
}

export type SizeArg = { type: 'Logical' | 'Physical'; width: number; height: number };
export type PositionArg = { type: 'Logical' | 'Physical'; x: number; y: number };

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface PageEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface PageWindowApi {
  scaleFactor(): Promise<number>;
  innerPosition(): Promise<PhysicalPosition>;
  outerPosition(): Promise<PhysicalPosition>;
  innerSize(): Promise<PhysicalSize>;
  outerSize(): Promise<PhysicalSize>;
  currentMonitor(): Promise<Monitor | null>;
  primaryMonitor(): Promise<Monitor | null>;
  availableMonitors(): Promise<Monitor[]>;
  setSize(size: SizeArg): Promise<void>;
  setPosition(pos: PositionArg): Promise<void>;
  startDragging(): Promise<void>;
  setIgnoreCursorEvents(ignore: boolean): Promise<void>;
  close(): Promise<void>;
  isVisible(): Promise<boolean>;
  isFocused(): Promise<boolean>;
}

/** Ports of the local services as the shell runs them (absent: the defaults). */
export interface LocalServicePorts {
  readonly daemon?: number;
  readonly tts?: number;
}

export interface RuzoPageApi {
  readonly label: string;
  /** The window's title (absent from an older shell). */
  readonly title?: string;
  readonly services?: LocalServicePorts;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: PageEvent<T>) => void): Promise<Unlisten>;
  window: PageWindowApi;
  dialog: { open(options: OpenDialogOptions): Promise<string | string[] | null> };
  shell: { open(url: string): Promise<void> };
  convertFileSrc(path: string): string;
}

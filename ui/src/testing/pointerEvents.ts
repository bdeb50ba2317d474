// jsdom has no pointer events. Preact picks an event's lower-case name only
// when the element has the matching `on…` property, so tests declare them,
// and dispatch mouse events carrying a pointer id under the pointer names.

const POINTER_HANDLERS = ['onpointerdown', 'onpointermove', 'onpointerup', 'onpointercancel'];

export function declarePointerEvents(): void {
  for (const name of POINTER_HANDLERS) {
    if (!(name in HTMLElement.prototype)) {
      Object.defineProperty(HTMLElement.prototype, name, { value: null, writable: true, configurable: true });
    }
  }
}

export interface PointerInit {
  x?: number;
  y?: number;
  screenX?: number;
  screenY?: number;
  button?: number;
  pointerId?: number;
}

export function pointerEvent(type: string, init: PointerInit = {}): MouseEvent {
  const event = new MouseEvent(type, {
    bubbles: true,
    cancelable: true,
    clientX: init.x ?? 0,
    clientY: init.y ?? 0,
    screenX: init.screenX ?? 0,
    screenY: init.screenY ?? 0,
    button: init.button ?? 0,
  });
  Object.defineProperty(event, 'pointerId', { value: init.pointerId ?? 1 });
  return event;
}

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PhoneButton } from './PhoneButton';
import { PushToTalkButton } from './PushToTalkButton';

// jsdom lacks the pointer handler properties, without which Preact would
// listen under the wrong event names.
for (const name of ['onpointerdown', 'onpointerup', 'onpointercancel', 'onlostpointercapture']) {
  if (!(name in HTMLElement.prototype)) {
    Object.defineProperty(HTMLElement.prototype, name, { value: null, writable: true, configurable: true });
  }
}

let root: HTMLElement;
let changes: boolean[];

function mount(disabled = false, holding = false) {
  act(() => {
    render(<PushToTalkButton disabled={disabled} holding={holding} onHoldChange={(h) => changes.push(h)} />, root);
  });
  return root.querySelector('button') as HTMLButtonElement;
}

function key(type: 'keydown' | 'keyup', target: EventTarget, repeat = false): KeyboardEvent {
  const event = new KeyboardEvent(type, { code: 'Space', key: ' ', repeat, bubbles: true, cancelable: true });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

function pointer(type: string, target: EventTarget): Event {
  const event = new Event(type, { bubbles: true, cancelable: true });
  Object.assign(event, { pointerId: 1 });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

beforeEach(() => {
  changes = [];
  document.body.innerHTML = '<div id="root"></div><input id="text" /><textarea id="area"></textarea>';
  root = document.getElementById('root') as HTMLElement;
});

afterEach(() => {
  act(() => render(null, root));
});

describe('PushToTalkButton', () => {
  it('shows its label and state', () => {
    const idle = mount(false, false);
    // The microphone is drawn in the button's text colour, not as a colour emoji.
    expect(idle.querySelector('svg [stroke="currentColor"]')).not.toBeNull();
    expect([idle.textContent, idle.title, idle.getAttribute('aria-label'), idle.className.includes('active')]).toEqual([
      '',
      '按住说话',
      '按住说话',
      false,
    ]);
    const held = mount(false, true);
    expect([held.title, held.className.split(' ').filter((c) => c === 'icon-btn' || c === 'mic-btn' || c === 'active')]).toEqual([
      '松开结束',
      ['icon-btn', 'mic-btn', 'active'],
    ]);
  });

  it('Space held anywhere but a text field presses once, auto-repeat ignored, and releases anywhere', () => {
    mount();
    const down = key('keydown', document.body);
    key('keydown', document.body, true);
    key('keydown', document.body, true);
    const up = key('keyup', document.getElementById('text') as HTMLElement);
    expect(changes).toEqual([true, false]);
    expect([down.defaultPrevented, up.defaultPrevented]).toEqual([true, true]);
  });

  it('Space in the text input or a text area types a space and presses nothing', () => {
    mount();
    for (const id of ['text', 'area']) {
      const down = key('keydown', document.getElementById(id) as HTMLElement);
      expect(down.defaultPrevented, id).toBe(false);
    }
    expect(changes).toEqual([]);
  });

  it('the pointer presses and releases; a cancel or a lost capture releases too', () => {
    const button = mount();
    for (const end of ['pointerup', 'pointercancel', 'lostpointercapture']) {
      const down = pointer('pointerdown', button);
      expect(down.defaultPrevented, end).toBe(true);
      pointer(end, button);
    }
    expect(changes).toEqual([true, false, true, false, true, false]);
    const menu = pointer('contextmenu', button);
    expect(menu.defaultPrevented).toBe(true);
  });

  it('does nothing while disabled, and releases a hold when it disappears', () => {
    mount(true);
    key('keydown', document.body);
    expect(changes).toEqual([]);
    const button = mount(false);
    pointer('pointerdown', button);
    act(() => render(null, root));
    expect(changes).toEqual([true, false]);
  });
});

describe('PhoneButton', () => {
  it('offers the call, or hanging up during one, and is never disabled', () => {
    let clicks = 0;
    for (const [callActive, label, glyph, active] of [
      [false, '电话', '☎', false],
      [true, '挂断', '✕', true],
    ] as const) {
      act(() => render(<PhoneButton callActive={callActive} onClick={() => (clicks += 1)} />, root));
      const button = root.querySelector('button') as HTMLButtonElement;
      expect([button.title, button.getAttribute('aria-label'), button.textContent, button.disabled]).toEqual([
        label,
        label,
        glyph,
        false,
      ]);
      expect(button.classList.contains('phone-btn') && button.classList.contains('icon-btn')).toBe(true);
      expect(button.classList.contains('active')).toBe(active);
      act(() => button.click());
    }
    expect(clicks).toBe(2);
  });
});

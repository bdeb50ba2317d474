import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../testing/fakeBridge';
import type { FrameQuestion } from './bridge/events';
import { CLOSE_TEXT, FRAME_QUESTION_FROM, FRAME_QUESTIONS_MUTED, showFrameQuestions } from './frameNotices';
import { askConfirm, cancelAllQuestions } from './pageDialog';

const all = (id: string) => Array.from(document.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`));
const one = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const noticeTexts = () => all('frame-notice-text').map((e) => e.textContent);

/** A key pressed where the focus is, as the engine delivers it. */
function press(key: string): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event;
}

let page: HTMLElement;
let field: HTMLInputElement;
let bridge: FakeBridge;
let clock: number;
let stop: (() => void) | null;

/** The shell passes on a question a frame asked, `at` ms into the page's life. */
function frameAsks(at: number, message: string, kind: FrameQuestion['kind'] = 'alert'): void {
  clock = at;
  bridge.emit('window:frame-question', { kind, message });
}

beforeEach(async () => {
  bridge = new FakeBridge({ title: 'Zavad' }).install();
  // The screen, with a field being typed in.
  page = document.createElement('div');
  page.id = 'root';
  field = document.createElement('input');
  page.appendChild(field);
  document.body.appendChild(page);
  field.focus();
  clock = 0;
  stop = await showFrameQuestions(() => clock);
  expect(bridge.listenerCount('window:frame-question')).toBe(1);
});

afterEach(() => {
  stop?.();
  cancelAllQuestions();
  page.remove();
  FakeBridge.uninstall();
});

describe('a frame\'s notice', () => {
  it('is shown without making the page inert or taking the focus, and keys typed in the field pass it by', () => {
    frameAsks(0, '第一次');
    expect(noticeTexts()).toEqual(['第一次']);
    expect(page.hasAttribute('inert')).toBe(false);
    expect(document.activeElement).toBe(field);
    const keys = ['a', ' ', 'Enter', 'Escape', 'Tab'].map(press);
    expect(keys.map((k) => k.defaultPrevented)).toEqual([false, false, false, false, false]);
    expect(document.activeElement).toBe(field);
    expect(noticeTexts()).toEqual(['第一次']);
    expect(one('frame-notices')!.closest('[inert], [aria-modal]')).toBeNull();
  });

  it('is closed by its own button, and a press on that button leaves the focus in the field', () => {
    frameAsks(0, '第一次');
    frameAsks(5000, '第二次');
    const close = all('frame-notice-close')[0]!;
    expect(close.textContent).toBe(CLOSE_TEXT);
    const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    close.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    close.click();
    expect(noticeTexts()).toEqual(['第二次']);
    expect(document.activeElement).toBe(field);
  });

  it('hands the focus of a closed notice\'s button on to the next one, when a user went there with the keyboard', () => {
    for (let i = 0; i < 3; i += 1) frameAsks(i * 100, `第${i}次`);
    const focusedIn = () => document.activeElement?.closest('.frame-notice')?.textContent ?? document.activeElement?.tagName;
    all('frame-notice-close')[0]!.focus();
    const seen = [focusedIn()];
    for (let i = 0; i < 4; i += 1) {
      (document.activeElement as HTMLElement).click();
      seen.push(focusedIn());
    }
    expect(seen).toEqual([
      ...['第0次', '第1次', '第2次'].map((text) => FRAME_QUESTION_FROM.alert + text + CLOSE_TEXT),
      FRAME_QUESTIONS_MUTED + CLOSE_TEXT,
      'BODY',
    ]);
  });

  it('says where it came from for each kind, its text as text', () => {
    const message = '<b>请输入口令</b><img src="x" onerror="window.__hit = 1"> & 继续';
    const kinds = ['alert', 'confirm', 'prompt'] as const;
    kinds.forEach((kind, i) => frameAsks(i * 6000, `${kind}: ${message}`, kind));
    expect(all('frame-notice-from').map((e) => e.textContent)).toEqual(kinds.map((k) => FRAME_QUESTION_FROM[k]));
    expect(noticeTexts()).toEqual(kinds.map((k) => `${k}: ${message}`));
    expect(one('frame-notices')!.querySelector('b, img')).toBeNull();
  });

  it('keeps the three newest standing when a slow frame asks on', () => {
    for (let i = 0; i < 5; i += 1) frameAsks(i * 6000, `第${i}次`);
    expect(noticeTexts()).toEqual(['第2次', '第3次', '第4次']);
    expect(one('frame-questions-muted')).toBeNull();
  });
});

describe('a frame that asks again and again', () => {
  it('gets three notices, then one line saying the rest are dismissed, and nothing more for the page\'s life', () => {
    for (let i = 0; i < 10; i += 1) frameAsks(i * 400, `第${i}次`, i % 2 === 0 ? 'alert' : 'confirm');
    expect(noticeTexts()).toEqual(['第0次', '第1次', '第2次']);
    expect(all('frame-questions-muted').map((e) => e.textContent)).toEqual([FRAME_QUESTIONS_MUTED + CLOSE_TEXT]);
    expect(document.activeElement).toBe(field);

    // Closed, the line and the notices stay away however long the frame goes on.
    one('frame-questions-muted-close')!.click();
    for (const close of all('frame-notice-close')) close.click();
    for (let i = 0; i < 5; i += 1) frameAsks(600000 + i * 400, `后来第${i}次`, 'prompt');
    expect(noticeTexts()).toEqual([]);
    expect(one('frame-questions-muted')).toBeNull();
  });

  it('counts the questions of all the page\'s frames together, whatever their kind', () => {
    frameAsks(0, '甲', 'alert');
    frameAsks(100, '乙', 'prompt');
    frameAsks(200, '丙', 'confirm');
    expect(noticeTexts()).toEqual(['甲', '乙', '丙']);
    expect(one('frame-questions-muted')).not.toBeNull();
  });
});

describe('beside the page\'s own question', () => {
  it('leaves that question modal: the notices are inert under its box until it is answered', async () => {
    frameAsks(0, '第一次');
    const own = askConfirm('确定卸载插件「board」？');
    expect(one('frame-notices')!.closest('[inert]')).not.toBeNull();
    expect(page.hasAttribute('inert')).toBe(true);
    expect(document.activeElement).toBe(one('page-dialog-ok'));
    // A frame asking meanwhile neither takes the box's place nor its keys.
    frameAsks(5000, '第二次');
    expect(document.activeElement).toBe(one('page-dialog-ok'));
    expect(one('page-dialog-text')!.textContent).toBe('确定卸载插件「board」？');
    one('page-dialog-ok')!.click();
    await expect(own).resolves.toBe(true);
    expect(one('frame-notices')!.closest('[inert]')).toBeNull();
    expect(noticeTexts()).toEqual(['第一次', '第二次']);
  });
});

describe('a page that stops listening', () => {
  it('takes its notices away', () => {
    frameAsks(0, '第一次');
    expect(noticeTexts()).toEqual(['第一次']);
    stop!();
    stop = null;
    expect(one('frame-notices')).toBeNull();
    expect(bridge.listenerCount('window:frame-question')).toBe(0);
  });
});

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../testing/fakeBridge';
import { standingBox } from '../testing/pageDialogs';
import { askConfirm, askPrompt, cancelAllQuestions, showNotice } from './pageDialog';

const box = () => document.querySelector<HTMLElement>('[data-testid="page-dialog"]');
const part = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const field = () => part('page-dialog-input') as HTMLInputElement | null;

/** A key pressed where the focus is, as the engine delivers it. */
function press(key: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event;
}

/** Lets an answer's promise callbacks run. */
async function settled<T>(promise: Promise<T>): Promise<{ done: boolean; value?: T }> {
  let state: { done: boolean; value?: T } = { done: false };
  void promise.then((value) => (state = { done: true, value }));
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
  return state;
}

let page: HTMLElement;
let pageButton: HTMLButtonElement;

beforeEach(() => {
  new FakeBridge({ title: 'Zavad 设置' }).install();
  // The screen behind the box, with its focus on one of its buttons.
  page = document.createElement('div');
  page.id = 'root';
  pageButton = document.createElement('button');
  pageButton.textContent = '卸载';
  page.appendChild(pageButton);
  document.body.appendChild(page);
  pageButton.focus();
});

afterEach(() => {
  cancelAllQuestions();
  page.remove();
  FakeBridge.uninstall();
});

describe('the page question box', () => {
  type Ask = () => Promise<unknown>;
  const confirm: Ask = () => askConfirm('确定卸载插件「board」？');
  const notice: Ask = () => showNotice('已导入 mkflow：日报');
  const prompt: Ask = () => askPrompt('插件名称', 'demo');
  const click = (id: string) => () => part(id)!.click();
  const key = (name: string) => () => void press(name);
  const cancelFocusedThenEnter = () => {
    part('page-dialog-cancel')!.focus();
    press('Enter');
  };

  it.each<[string, Ask, () => void, unknown]>([
    ['确定 confirms', confirm, click('page-dialog-ok'), true],
    ['取消 refuses', confirm, click('page-dialog-cancel'), false],
    ['Enter confirms', confirm, key('Enter'), true],
    ['Escape refuses', confirm, key('Escape'), false],
    ['Enter on a focused 取消 refuses', confirm, cancelFocusedThenEnter, false],
    ['a notice is dismissed by 确定', notice, click('page-dialog-ok'), undefined],
    ['a notice is dismissed by Enter', notice, key('Enter'), undefined],
    ['a notice is dismissed by Escape', notice, key('Escape'), undefined],
    ['a prompt answers its default text for 确定', prompt, click('page-dialog-ok'), 'demo'],
    ['a prompt answers its text for Enter', prompt, key('Enter'), 'demo'],
    ['a prompt answers null for 取消', prompt, click('page-dialog-cancel'), null],
    ['a prompt answers null for Escape', prompt, key('Escape'), null],
  ])('%s', async (_case, ask, act, expected) => {
    const answer = ask();
    expect((await settled(answer)).done).toBe(false);
    act();
    expect(await settled(answer)).toEqual({ done: true, value: expected });
    expect(box()).toBeNull();
  });

  it('shows the window title, the text and the buttons of each kind', async () => {
    const shown: unknown[] = [];
    for (const ask of [() => showNotice('一'), () => askConfirm('二'), () => askPrompt('三', 'x')]) {
      void ask();
      shown.push(standingBox());
      cancelAllQuestions();
    }
    expect(shown).toEqual([
      { kind: 'notice', title: 'Zavad 设置', text: '一', buttons: ['确定'], field: null },
      { kind: 'confirm', title: 'Zavad 设置', text: '二', buttons: ['取消', '确定'], field: null },
      { kind: 'prompt', title: 'Zavad 设置', text: '三', buttons: ['取消', '确定'], field: 'x' },
    ]);
  });

  it('takes the document title as its heading outside the program', () => {
    FakeBridge.uninstall();
    document.title = 'Zavad';
    void askConfirm('?');
    expect(standingBox()?.title).toBe('Zavad');
  });

  it('answers the text typed into a prompt, not its default', async () => {
    const answer = askPrompt('插件名称', 'demo');
    field()!.value = '我的插件';
    press('Enter');
    expect(await settled(answer)).toEqual({ done: true, value: '我的插件' });
  });

  it('answers nothing for an Enter that ends an input composition', async () => {
    const answer = askPrompt('插件名称');
    press('Enter', { isComposing: true });
    expect((await settled(answer)).done).toBe(false);
    expect(box()).not.toBeNull();
  });

  // An input method (Chinese pinyin, Japanese kana) takes Escape to drop
  // its composition; the engine marks that key as composing, or with the
  // key code 229 where it does not know.
  it.each<[string, KeyboardEventInit]>([
    ['marked composing', { isComposing: true }],
    ['with the key code 229', { keyCode: 229 }],
  ])('leaves the question standing for an Escape that ends an input composition (%s)', async (_case, init) => {
    const answer = askPrompt('插件名称', 'demo');
    const escape = press('Escape', init);
    expect((await settled(answer)).done).toBe(false);
    expect(box()).not.toBeNull();
    expect(escape.defaultPrevented).toBe(false);
    press('Escape');
    expect(await settled(answer)).toEqual({ done: true, value: null });
  });

  it('keeps the keys it answers from the page behind it', async () => {
    const seen: string[] = [];
    const listener = (e: KeyboardEvent) => seen.push(e.key);
    window.addEventListener('keydown', listener);
    try {
      void askConfirm('?');
      press('Tab');
      press('Escape');
      void askConfirm('?');
      press('Enter');
    } finally {
      window.removeEventListener('keydown', listener);
    }
    expect(seen).toEqual([]);
  });
});

describe('a question that names an irreversible action', () => {
  const remove = () => askConfirm('确定删除 mkflow「打开日报」？此操作不可恢复。', { destructive: true });
  const focusThenEnter = (id: string | null) => () => {
    if (id === null) box()!.focus();
    else part(id)!.focus();
    press('Enter');
  };

  it('starts with the focus on 取消', () => {
    void remove();
    expect(document.activeElement).toBe(part('page-dialog-cancel'));
  });

  // Focus rings show only for keyboard focus, so the filled button is what
  // tells a user which answer Enter gives.
  it.each<[string, boolean, string, string]>([
    ['a delete question fills 取消 and marks 确定 as dangerous', true, 'is-ok', 'is-danger'],
    ['another question fills 确定', false, '', 'is-ok'],
  ])('%s', (_case, destructive, cancelClass, okClass) => {
    void askConfirm('?', { destructive });
    const cancelClasses = part('page-dialog-cancel')!.className.split(' ');
    expect(cancelClasses.includes('is-ok')).toBe(cancelClass === 'is-ok');
    expect(part('page-dialog-ok')!.className.split(' ')).toContain(okClass);
  });

  it.each<[string, () => void, boolean]>([
    ['Enter as the box opened keeps', () => void press('Enter'), false],
    ['Enter on a focused 确定 confirms', focusThenEnter('page-dialog-ok'), true],
    ['Enter on the box itself keeps', focusThenEnter(null), false],
    ['Escape keeps', () => void press('Escape'), false],
    ['a click on 确定 confirms', () => part('page-dialog-ok')!.click(), true],
  ])('%s', async (_case, act, expected) => {
    const answer = remove();
    act();
    expect(await settled(answer)).toEqual({ done: true, value: expected });
  });

  it('leaves other questions with 确定 as the default', async () => {
    const answer = askConfirm('确定卸载插件「board」？', { destructive: false });
    expect(document.activeElement).toBe(part('page-dialog-ok'));
    focusThenEnter(null)();
    expect(await settled(answer)).toEqual({ done: true, value: true });
  });
});

describe('focus and the page behind', () => {
  it('moves the focus to 确定, or into a prompt\'s field with its text selected', () => {
    void askConfirm('?');
    expect(document.activeElement).toBe(part('page-dialog-ok'));
    cancelAllQuestions();
    void askPrompt('名称', 'demo');
    expect(document.activeElement).toBe(field());
    expect([field()!.selectionStart, field()!.selectionEnd]).toEqual([0, 4]);
  });

  it('cycles Tab and Shift+Tab among its own controls', () => {
    void askPrompt('名称', 'demo');
    const order = [field(), part('page-dialog-cancel'), part('page-dialog-ok')];
    const forward = [1, 2, 0].map(() => (press('Tab'), document.activeElement));
    expect(forward).toEqual([order[1], order[2], order[0]]);
    const back = [2, 1, 0].map(() => (press('Tab', { shiftKey: true }), document.activeElement));
    expect(back).toEqual([order[2], order[1], order[0]]);
  });

  it('takes the focus back when it is moved to the page behind', () => {
    void askConfirm('?');
    pageButton.focus();
    expect(document.activeElement).toBe(part('page-dialog-ok'));
  });

  it('makes the page behind inert while it stands, and gives the focus back after', async () => {
    const alreadyInert = document.createElement('div');
    alreadyInert.setAttribute('inert', '');
    document.body.appendChild(alreadyInert);
    try {
      const answer = askConfirm('?');
      expect(page.hasAttribute('inert')).toBe(true);
      expect(box()!.closest('[inert]')).toBeNull();
      part('page-dialog-cancel')!.click();
      await settled(answer);
      expect(page.hasAttribute('inert')).toBe(false);
      expect(alreadyInert.hasAttribute('inert')).toBe(true);
      expect(document.activeElement).toBe(pageButton);
    } finally {
      alreadyInert.remove();
    }
  });
});

describe('more than one question', () => {
  it('shows a second question only once the first is answered', async () => {
    const first = askConfirm('第一');
    const second = askConfirm('第二');
    expect(document.querySelectorAll('[data-testid="page-dialog"]')).toHaveLength(1);
    expect(standingBox()?.text).toBe('第一');
    part('page-dialog-ok')!.click();
    expect(await settled(first)).toEqual({ done: true, value: true });
    expect(standingBox()?.text).toBe('第二');
    expect(page.hasAttribute('inert')).toBe(true);
    press('Escape');
    expect(await settled(second)).toEqual({ done: true, value: false });
    expect(page.hasAttribute('inert')).toBe(false);
  });

  it('answers 取消 to every question when the page goes away', async () => {
    const confirmed = askConfirm('第一');
    const prompted = askPrompt('第二', 'demo');
    window.dispatchEvent(new Event('pagehide'));
    expect(await settled(confirmed)).toEqual({ done: true, value: false });
    expect(await settled(prompted)).toEqual({ done: true, value: null });
    expect(box()).toBeNull();
  });
});

// The questions our pages ask the user: a notice to dismiss, a confirmation
// and a prompt, each in a box drawn inside the page. All our windows share
// one web process, and the engine's own alert(), confirm() and prompt() stop
// that process until they are answered: every other window would take no
// typing and show nothing new meanwhile. This box stops nothing but the page
// behind it, which is made inert while the box stands.
//
// One box at a time: a question asked while another stands waits its turn,
// as the engine's would. (A question a frame asked the engine is not one of
// these: it was answered already, and its notice stops nothing; see
// frameNotices.) A page that goes away (its window closed) answers
// every standing question with 取消.

import { render } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { windowTitle } from './bridge/client';
import './PageDialog.css';

export const OK_TEXT = '确定';
export const CANCEL_TEXT = '取消';

type Kind = 'notice' | 'confirm' | 'prompt';

interface Question {
  id: number;
  kind: Kind;
  text: string;
  defaultValue: string;
  /** Whether 确定 does something that cannot be undone: 取消 is then the default answer. */
  destructive: boolean;
  /** Called once: accepted or not, and the prompt's text when accepted. */
  settle: (accepted: boolean, value: string) => void;
}

const LAYER_CLASS = 'page-dialog-layer';

let nextId = 1;
const queue: Question[] = [];
let layer: HTMLElement | null = null;
/** Elements this module made inert, given back when the last box goes. */
let madeInert: Element[] = [];
let focusBefore: HTMLElement | null = null;

/** Shows a notice with "确定"; resolves once the user dismissed it. */
export function showNotice(text: string): Promise<void> {
  return new Promise((resolve) => ask('notice', text, '', () => resolve()));
}

export interface ConfirmOptions {
  /**
   * The question names an action that cannot be undone (a deletion): the
   * focus starts on 取消, so an Enter pressed out of habit keeps things.
   */
  destructive?: boolean;
}

/** Asks a question with "取消" and "确定"; resolves true for 确定. */
export function askConfirm(text: string, { destructive = false }: ConfirmOptions = {}): Promise<boolean> {
  return new Promise((resolve) => ask('confirm', text, '', (accepted) => resolve(accepted), destructive));
}

/** Asks for a text; resolves with it for 确定, null for 取消. */
export function askPrompt(text: string, defaultValue = ''): Promise<string | null> {
  return new Promise((resolve) => ask('prompt', text, defaultValue, (accepted, value) => resolve(accepted ? value : null)));
}

/** Answers 取消 to the standing question and every one waiting behind it. */
export function cancelAllQuestions(): void {
  const pending = queue.splice(0, queue.length);
  closeLayer();
  for (const question of pending) question.settle(false, '');
}

function ask(kind: Kind, text: string, defaultValue: string, settle: Question['settle'], destructive = false): void {
  queue.push({ id: nextId++, kind, text: String(text), defaultValue: String(defaultValue), destructive, settle });
  if (queue.length === 1) openLayer();
}

function answer(id: number, accepted: boolean, value: string): void {
  const question = queue[0];
  if (question === undefined || question.id !== id) return;
  queue.shift();
  if (queue.length > 0) {
    showFirst();
  } else {
    closeLayer();
  }
  question.settle(accepted, value);
}

function openLayer(): void {
  const active = document.activeElement;
  focusBefore = active instanceof HTMLElement && active !== document.body ? active : null;
  layer = document.createElement('div');
  layer.className = LAYER_CLASS;
  // Everything else the body holds (the screen's root) takes no pointer,
  // focus or key while the box stands.
  madeInert = Array.from(document.body.children).filter((child) => !child.hasAttribute('inert'));
  for (const element of madeInert) element.setAttribute('inert', '');
  document.body.appendChild(layer);
  window.addEventListener('pagehide', cancelAllQuestions);
  showFirst();
}

function closeLayer(): void {
  window.removeEventListener('pagehide', cancelAllQuestions);
  if (layer !== null) {
    render(null, layer);
    layer.remove();
    layer = null;
  }
  for (const element of madeInert) element.removeAttribute('inert');
  madeInert = [];
  const back = focusBefore;
  focusBefore = null;
  if (back !== null && back.isConnected) back.focus();
}

function showFirst(): void {
  const question = queue[0];
  if (layer === null || question === undefined) return;
  render(<PageDialogBox key={question.id} question={question} title={windowTitle()} />, layer);
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled])';

function PageDialogBox({ question, title }: { question: Question; title: string }) {
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const okButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const asks = question.kind !== 'notice';

  const accept = () => answer(question.id, true, input.current?.value ?? '');
  const refuse = () => answer(question.id, false, '');

  // A layout effect: the focus is inside the box before anything else runs.
  useLayoutEffect(() => {
    const first = () => input.current ?? (question.destructive ? cancelButton.current : okButton.current);
    const start = first();
    start?.focus();
    if (start === input.current) input.current?.select();

    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        // An input method's Escape ends its composition; the question stands.
        if (event.isComposing || event.keyCode === 229) return;
        event.preventDefault();
        event.stopPropagation();
        refuse();
      } else if (event.key === 'Enter') {
        // An input method's Enter ends its composition; it answers nothing.
        if (event.isComposing || event.keyCode === 229) return;
        event.preventDefault();
        event.stopPropagation();
        // Enter presses the focused button, as a button's Enter does;
        // anywhere else in the box it gives the default answer.
        if (event.target === cancelButton.current) refuse();
        else if (event.target === okButton.current || !question.destructive) accept();
        else refuse();
      } else if (event.key === 'Tab') {
        const inside = Array.from(box.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? []);
        if (inside.length === 0) return;
        event.preventDefault();
        event.stopPropagation();
        const at = inside.indexOf(document.activeElement as HTMLElement);
        const step = event.shiftKey ? -1 : 1;
        const next = at < 0 ? (event.shiftKey ? inside.length - 1 : 0) : (at + step + inside.length) % inside.length;
        inside[next]!.focus();
      }
    };
    // Focus that leaves the box by any other way is brought back.
    const onFocus = (event: FocusEvent) => {
      const target = event.target;
      if (box.current !== null && target instanceof Node && !box.current.contains(target)) first()?.focus();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocus, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocus, true);
    };
  }, []);

  const titleId = `page-dialog-title-${question.id}`;
  const textId = `page-dialog-text-${question.id}`;
  return (
    // A press on the backdrop keeps the focus where it is and answers nothing.
    <div class="page-dialog-backdrop" onMouseDown={(event) => event.target === event.currentTarget && event.preventDefault()}>
      <div
        ref={box}
        class="page-dialog"
        role={question.kind === 'prompt' ? 'dialog' : 'alertdialog'}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={textId}
        tabIndex={-1}
        data-testid="page-dialog"
        data-kind={question.kind}
      >
        <div class="page-dialog-title" id={titleId} data-testid="page-dialog-title">
          {title}
        </div>
        <div class="page-dialog-text" id={textId} data-testid="page-dialog-text">
          {question.text}
        </div>
        {question.kind === 'prompt' && (
          <input
            ref={input}
            class="page-dialog-input"
            type="text"
            defaultValue={question.defaultValue}
            aria-labelledby={textId}
            data-testid="page-dialog-input"
          />
        )}
        <div class="page-dialog-actions">
          {asks && (
            <button
              ref={cancelButton}
              type="button"
              class={question.destructive ? 'page-dialog-btn is-ok' : 'page-dialog-btn'}
              onClick={refuse}
              data-testid="page-dialog-cancel"
            >
              {CANCEL_TEXT}
            </button>
          )}
          {/* The filled button is the one Enter answers first: 取消 when 确定 cannot be undone. */}
          <button
            ref={okButton}
            type="button"
            class={question.destructive ? 'page-dialog-btn is-danger' : 'page-dialog-btn is-ok'}
            onClick={accept}
            data-testid="page-dialog-ok"
          >
            {OK_TEXT}
          </button>
        </div>
      </div>
    </div>
  );
}

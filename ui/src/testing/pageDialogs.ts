// Test support: reads and answers the page's own question box as a user
// would, by its buttons and field. Not part of the program.

import { act } from 'preact/test-utils';
import { CANCEL_TEXT, OK_TEXT } from '../shared/pageDialog';

export interface StandingBox {
  kind: string;
  title: string;
  text: string;
  buttons: string[];
  /** The prompt's field, null for a notice or a confirmation. */
  field: string | null;
}

function boxElement(): HTMLElement | null {
  return document.querySelector<HTMLElement>('[data-testid="page-dialog"]');
}

/** The box standing in the page, or null. */
export function standingBox(): StandingBox | null {
  const box = boxElement();
  if (box === null) return null;
  const part = (id: string) => box.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  return {
    kind: box.dataset.kind ?? '',
    title: part('page-dialog-title')?.textContent ?? '',
    text: part('page-dialog-text')?.textContent ?? '',
    buttons: Array.from(box.querySelectorAll('button')).map((b) => b.textContent ?? ''),
    field: part('page-dialog-input') === null ? null : (part('page-dialog-input') as HTMLInputElement).value,
  };
}

/** Waits (a bounded number of turns of the microtask queue) for a box; what it shows. */
export async function waitForBox(): Promise<StandingBox> {
  for (let i = 0; i < 200 && boxElement() === null; i += 1) await Promise.resolve();
  const shown = standingBox();
  if (shown === null) throw new Error('no question box stands');
  return shown;
}

/**
 * Waits for a box, then presses one of its buttons, after typing `value`
 * into a prompt's field. Answers what the box showed.
 */
export async function answerBox(button: typeof OK_TEXT | typeof CANCEL_TEXT, value?: string): Promise<StandingBox> {
  const shown = await waitForBox();
  const box = boxElement()!;
  if (value !== undefined) {
    const field = box.querySelector<HTMLInputElement>('[data-testid="page-dialog-input"]')!;
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }
  const testId = button === OK_TEXT ? 'page-dialog-ok' : 'page-dialog-cancel';
  await act(() => box.querySelector<HTMLButtonElement>(`[data-testid="${testId}"]`)!.click());
  return shown;
}

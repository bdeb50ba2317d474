// The unsaved-edit mark of one settings form. The form follows the stored
// record at every load while it holds no unsaved edit; an edit keeps it from
// being overwritten, and the mark clears as soon as the form equals the
// stored record again, whether by a further edit, a save or a load.

import { Store } from '../shared/store';

export interface DraftState<T> {
  /** What the form shows and a save sends. */
  form: T;
  /** The last record read from or written to storage; none before the first. */
  stored: T | null;
  /** The form differs from the stored record (or, before any, from its initial value). */
  dirty: boolean;
}

/** Deep equality of JSON values; key order does not matter. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) {
    return a.length === b.length && a.every((item, i) => sameJson(item, b[i]));
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left).filter((key) => left[key] !== undefined);
  const otherKeys = Object.keys(right).filter((key) => right[key] !== undefined);
  return keys.length === otherKeys.length && keys.every((key) => sameJson(left[key], right[key]));
}

export class FormDraft<T> {
  readonly state: Store<DraftState<T>>;
  private readonly initial: T;

  constructor(initial: T) {
    this.initial = initial;
    this.state = new Store<DraftState<T>>({ form: initial, stored: null, dirty: false });
  }

  get form(): T {
    return this.state.get().form;
  }

  get dirty(): boolean {
    return this.state.get().dirty;
  }

  /** A record read from storage: shown unless the form holds unsaved edits. */
  loaded(record: T): void {
    const { form, dirty } = this.state.get();
    if (!dirty || sameJson(form, record)) {
      this.state.set({ form: record, stored: record, dirty: false });
    } else {
      this.state.set({ stored: record });
    }
  }

  /** A user edit: the new form, marked unsaved only when it differs from what is stored. */
  edit(form: T): void {
    const baseline = this.state.get().stored ?? this.initial;
    this.state.set({ form, dirty: !sameJson(form, baseline) });
  }

  /** A save that stored `sent`: edits made while it ran stay marked. */
  saved(sent: T): void {
    this.state.set({ stored: sent, dirty: !sameJson(this.state.get().form, sent) });
  }
}

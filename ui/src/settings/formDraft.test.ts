import { describe, expect, it } from 'vitest';
import { FormDraft, sameJson } from './formDraft';

describe('sameJson', () => {
  it.each([
    [{ a: 1, b: [1, { c: 'x' }] }, { b: [1, { c: 'x' }], a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, true],
    [{ a: 1 }, { a: 1, b: null }, false],
    [[1, 2], [2, 1], false],
    [{ a: [] }, { a: {} }, false],
    ['1', 1, false],
  ])('%j and %j: %s', (a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
  });
});

describe('unsaved-edit mark', () => {
  const stored = { mode: 'dsh', timeout: 1800 };

  it('clears when an edit brings the form back to the stored record, and the form follows loads again', () => {
    const draft = new FormDraft<typeof stored | null>(null);
    draft.loaded(stored);
    draft.edit({ ...stored, timeout: 600 });
    expect(draft.dirty).toBe(true);
    draft.loaded({ ...stored, mode: 'codex' });
    expect(draft.form).toEqual({ ...stored, timeout: 600 });
    draft.edit({ ...stored, mode: 'codex' });
    expect(draft.dirty).toBe(false);
    draft.loaded({ ...stored, mode: 'dsh', timeout: 30 });
    expect(draft.form).toEqual({ mode: 'dsh', timeout: 30 });
  });

  it('is never set by an edit that changes nothing', () => {
    const draft = new FormDraft<typeof stored | null>(null);
    draft.loaded(stored);
    draft.edit({ ...stored });
    expect(draft.dirty).toBe(false);
    draft.loaded({ ...stored, mode: 'codex' });
    expect(draft.form?.mode).toBe('codex');
  });

  it('clears when a load brings a stored record equal to the edited form', () => {
    const draft = new FormDraft<typeof stored | null>(null);
    draft.loaded(stored);
    draft.edit({ ...stored, mode: 'codex' });
    draft.loaded({ timeout: 1800, mode: 'codex' });
    expect(draft.dirty).toBe(false);
    draft.loaded(stored);
    expect(draft.form).toEqual(stored);
  });

  it('keeps edits made while a save ran, and clears once the saved form is on screen', () => {
    const draft = new FormDraft<typeof stored | null>(null);
    draft.loaded(stored);
    const sent = { ...stored, timeout: 600 };
    draft.edit(sent);
    draft.edit({ ...stored, timeout: 6000 });
    draft.saved(sent);
    expect(draft.dirty).toBe(true);
    draft.loaded(sent);
    expect(draft.form?.timeout).toBe(6000);
    draft.edit(sent);
    expect(draft.dirty).toBe(false);
  });

  it('compares with the initial value before anything was loaded', () => {
    const draft = new FormDraft<'trace' | 'template'>('trace');
    draft.edit('template');
    expect(draft.dirty).toBe(true);
    draft.loaded('trace');
    expect(draft.form).toBe('template');
    draft.edit('trace');
    expect(draft.dirty).toBe(false);
  });
});

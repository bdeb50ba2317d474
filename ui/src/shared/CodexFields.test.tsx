import { render } from 'preact';
import { act } from 'preact/test-utils';
import { useState } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';
import type { CodexSettings } from './CodexFields';
import { CodexFields, timeoutFromFieldText } from './CodexFields';

describe('timeoutFromFieldText', () => {
  it.each([
    ['', 1800],
    ['   ', 1800],
    ['0', 1800],
    ['-0', 1800],
    ['abc', 1800],
    ['600', 600],
    [' 90 ', 90],
    ['-5', -5],
    ['1.5', 1.5],
  ])('%j stores %j', (text, stored) => {
    expect(timeoutFromFieldText(text)).toBe(stored);
  });
});

function Host({ initial, seen }: { initial: Partial<CodexSettings>; seen: Partial<CodexSettings>[] }) {
  const [value, setValue] = useState(initial);
  return (
    <CodexFields
      value={value}
      onChange={(patch) => {
        seen.push(patch);
        setValue((v) => ({ ...v, ...patch }));
      }}
    />
  );
}

let root: HTMLElement | null = null;
afterEach(() => {
  if (root) act(() => render(null, root!));
  root = null;
});

function mount(initial: Partial<CodexSettings>, seen: Partial<CodexSettings>[] = []) {
  root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(<Host initial={initial} seen={seen} />, root!));
  const field = (id: string) => root!.querySelector<HTMLInputElement>(`[data-testid="${id}"]`)!;
  const type = (id: string, text: string) =>
    act(() => {
      field(id).value = text;
      field(id).dispatchEvent(new Event('input', { bubbles: true }));
    });
  return { field, type };
}

describe('CodexFields', () => {
  it('shows the record, and 1800 and empty texts for what it lacks', () => {
    const full = mount({ codex_bin: '/opt/codex', codex_model: 'o4', codex_timeout_sec: 600 });
    expect([full.field('codex-bin').value, full.field('codex-model').value, full.field('codex-timeout').value]).toEqual([
      '/opt/codex',
      'o4',
      '600',
    ]);
    act(() => render(null, root!));
    const empty = mount({});
    expect([empty.field('codex-bin').value, empty.field('codex-model').value, empty.field('codex-timeout').value]).toEqual([
      '',
      '',
      '1800',
    ]);
  });

  it('hands back the path and model exactly as typed, blanks included', () => {
    const seen: Partial<CodexSettings>[] = [];
    const { type } = mount({ codex_bin: '', codex_model: '' }, seen);
    type('codex-bin', '  /usr/local/bin/codex ');
    type('codex-model', ' gpt-5 ');
    expect(seen).toEqual([{ codex_bin: '  /usr/local/bin/codex ' }, { codex_model: ' gpt-5 ' }]);
  });

  it('shows 1800 at once when the timeout field is emptied or set to 0, and keeps a negative value', () => {
    const seen: Partial<CodexSettings>[] = [];
    const { field, type } = mount({ codex_timeout_sec: 600 }, seen);
    type('codex-timeout', '');
    expect(field('codex-timeout').value).toBe('1800');
    type('codex-timeout', '0');
    expect(field('codex-timeout').value).toBe('1800');
    type('codex-timeout', '-5');
    expect(field('codex-timeout').value).toBe('-5');
    expect(seen).toEqual([{ codex_timeout_sec: 1800 }, { codex_timeout_sec: 1800 }, { codex_timeout_sec: -5 }]);
  });
});

import { describe, expect, it } from 'vitest';
import { DEFAULT_TOAST_BODY, DEFAULT_TOAST_TITLE, readTaskToastPayload } from './taskToastPayload';

// Encodes as the shell does: UTF-8 JSON, URL-safe alphabet, no padding.
function encode(bytes: Uint8Array): string {
  const binary = String.fromCharCode(...bytes);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

const query = (json: string) => `?task_toast=${encode(new TextEncoder().encode(json))}`;
const DEFAULT = { title: DEFAULT_TOAST_TITLE, body: DEFAULT_TOAST_BODY, ok: true };

describe('readTaskToastPayload', () => {
  it('decodes what the shell encodes', () => {
    const cases: [string, { title: string; body: string; ok: boolean }][] = [
      ['{"title":"Zavad · 任务失败","body":"出错了 ✗","ok":false}', { title: 'Zavad · 任务失败', body: '出错了 ✗', ok: false }],
      ['{"title":"t","body":"b","ok":true}', { title: 't', body: 'b', ok: true }],
      // Characters whose base64 needs the URL-safe "-" and "_".
      ['{"title":"??>>","body":"~~~","ok":true}', { title: '??>>', body: '~~~', ok: true }],
      ['{"title":"","body":"只有正文","ok":true}', { title: DEFAULT_TOAST_TITLE, body: '只有正文', ok: true }],
      ['{"title":"t","body":"","ok":true}', { title: 't', body: DEFAULT_TOAST_BODY, ok: true }],
      ['{"title":0,"body":false,"ok":true}', DEFAULT],
      ['{"title":null,"body":7,"ok":true}', { title: DEFAULT_TOAST_TITLE, body: '7', ok: true }],
      ['{}', DEFAULT],
      ['5', DEFAULT],
    ];
    for (const [json, payload] of cases) expect(readTaskToastPayload(query(json)), json).toEqual(payload);
  });

  it('shows failure only for the boolean false', () => {
    const cases: [string, boolean][] = [
      ['false', false],
      ['true', true],
      ['null', true],
      ['"false"', true],
      ['0', true],
    ];
    for (const [ok, expected] of cases) {
      expect(readTaskToastPayload(query(`{"title":"t","body":"b","ok":${ok}}`)).ok, ok).toBe(expected);
    }
    expect(readTaskToastPayload(query('{"title":"t","body":"b"}')).ok).toBe(true);
  });

  it('accepts the parameter with or without padding', () => {
    const json = '{"title":"ab","body":"c","ok":true}';
    const bare = encode(new TextEncoder().encode(json));
    expect(bare.length % 4).not.toBe(0);
    const padded = bare + '='.repeat((4 - (bare.length % 4)) % 4);
    expect(readTaskToastPayload(`?task_toast=${padded}`)).toEqual(readTaskToastPayload(`?task_toast=${bare}`));
    expect(readTaskToastPayload(`?task_toast=${bare}`).title).toBe('ab');
  });

  it('replaces invalid UTF-8 instead of falling back to the defaults', () => {
    const bytes = new Uint8Array([...new TextEncoder().encode('{"title":"a'), 0xff, ...new TextEncoder().encode('b","body":"c","ok":true}')]);
    expect(readTaskToastPayload(`?task_toast=${encode(bytes)}`)).toEqual({ title: 'a\uFFFDb', body: 'c', ok: true });
  });

  it('falls back to the default payload for anything it cannot decode', () => {
    const searches = ['', '?other=1', '?task_toast=', '?task_toast=%%%', '?task_toast=a', `?task_toast=${encode(new TextEncoder().encode('not json'))}`, query('null')];
    for (const search of searches) expect(readTaskToastPayload(search), search).toEqual(DEFAULT);
  });
});

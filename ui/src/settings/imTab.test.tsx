import { render } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import { checkResultText, formatChatIds, larkModeShown, readChatIds } from './imConfig';
import { IM_SAVED_TEXT } from './imTabModel';
import { createSettingsModels, SettingsScreen } from './SettingsWindow';
import type { SettingsModels } from './SettingsWindow';
import { RELOAD_INTERVAL_MS } from './settingsFrame';
import { answerRunningSystem, IM, settle } from '../testing/settingsTestSupport';

describe('allowed chat ids', () => {
  it.each([
    ['', [], []],
    ['   ', [], []],
    ['123456789', [123456789], []],
    ['123, -1001234567890', [123, -1001234567890], []],
    ['123,', [123], []],
    ['123,05', [123, 5], []],
    ['1,, 2 ,', [1, 2], []],
    ['123,-', [123], ['-']],
    ['12, -100x, 34', [12, 34], ['-100x']],
    ['-5,abc,7,Infinity', [-5, 7], ['abc', 'Infinity']],
    // Only an optional minus sign and decimal digits: what JavaScript would
    // also read as a number is some other number than the one typed.
    ['-100, 0x1A, 1e3, 1.5, 99999999999999999999', [-100], ['0x1A', '1e3', '1.5', '99999999999999999999']],
    ['+5, 5., .5, 1_000, - 5, 0b1', [], ['+5', '5.', '.5', '1_000', '- 5', '0b1']],
    ['9007199254740991, -9007199254740991', [9007199254740991, -9007199254740991], []],
    ['9007199254740992, -9007199254740992', [], ['9007199254740992', '-9007199254740992']],
  ])('%j reads as %j with %j refused', (text, ids, invalid) => {
    expect(readChatIds(text)).toEqual({ ids, invalid });
  });

  it('shows the list joined by commas without blanks', () => {
    expect(formatChatIds([123, -1001234567890])).toBe('123,-1001234567890');
    expect(formatChatIds([])).toBe('');
    expect(formatChatIds(undefined)).toBe('');
  });
});

describe('IM pure rules', () => {
  it.each([
    ['websocket', 'websocket'],
    ['webhook', 'webhook'],
    ['', 'websocket'],
    [undefined, 'websocket'],
  ])('Lark mode %j shows the %s option', (stored, shown) => {
    expect(larkModeShown(stored)).toBe(shown);
  });

  it.each([
    [{ ok: true, message: 'Bot @zavad 可用' }, '✅ Bot @zavad 可用'],
    [{ ok: true }, '✅ 配置验证通过'],
    [{ ok: false, error: 'token 无效' }, '❌ token 无效'],
    [{ ok: 'true' }, '❌ 配置验证失败'],
    [null, '❌ 配置验证失败'],
  ])('check answer %j reads %s', (answer, text) => {
    expect(checkResultText(answer)).toBe(text);
  });
});

describe('IM tab', () => {
  let root: HTMLElement;
  let models: SettingsModels;
  let bridge: FakeBridge;
  const fetchMock = vi.fn();

  const q = <T extends Element = HTMLElement>(id: string) => root.querySelector<T>(`[data-testid="${id}"]`);
  const type = (id: string, text: string) => {
    const input = q<HTMLInputElement>(id)!;
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };

  beforeEach(async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockReset();
    root = document.createElement('div');
    document.body.appendChild(root);
    bridge = answerRunningSystem(installFakeBridge());
    models = createSettingsModels();
    render(<SettingsScreen models={models} />, root);
    await settle();
    q('settings-tab-im')!.click();
    await settle();
  });

  afterEach(() => {
    render(null, root);
    root.remove();
    FakeBridge.uninstall();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('puts every secret into a password field that the browser never fills in, on every platform', async () => {
    const secrets: Record<string, string[]> = {
      telegram: ['im-telegram-token'],
      lark: ['im-lark-app-secret', 'im-lark-verify-token'],
      dingtalk: ['im-dingtalk-app-secret'],
      whatsapp: ['im-whatsapp-verify-token', 'im-whatsapp-graph-token'],
    };
    for (const [platform, ids] of Object.entries(secrets)) {
      q(`im-tab-${platform}`)!.click();
      await settle();
      if (platform === 'lark') {
        const mode = q<HTMLSelectElement>('im-lark-mode')!;
        mode.value = 'webhook';
        mode.dispatchEvent(new Event('change', { bubbles: true }));
        await settle();
      }
      for (const id of ids) {
        const input = q<HTMLInputElement>(id)!;
        expect([id, input.type, input.getAttribute('autocomplete')]).toEqual([id, 'password', 'new-password']);
      }
    }
  });

  it('keeps typed text across reloads, shows "已启用" before saving, saves all four platforms', async () => {
    type('im-telegram-token', '123:secret');
    q<HTMLInputElement>('im-enabled')!.click();
    await vi.advanceTimersByTimeAsync(RELOAD_INTERVAL_MS * 2);
    await settle();
    expect(q<HTMLInputElement>('im-telegram-token')!.value).toBe('123:secret');
    expect(q<HTMLInputElement>('im-telegram-token')!.type).toBe('password');
    expect(q('im-tab-telegram')!.textContent).toContain('已启用');
    expect(bridge.callsOf('get_im_config')).toHaveLength(1);

    bridge.answer('save_im_config', null);
    q('im-save')!.click();
    await settle();
    const saved = bridge.callsOf('save_im_config')[0]!.args;
    expect(Object.keys(saved).sort()).toEqual(['dingtalk', 'lark', 'replyResult', 'telegram', 'whatsapp']);
    expect(saved.telegram).toEqual({ enabled: true, token: '123:secret', allowed_chat_ids: [] });
    expect(q('im-status')!.textContent).toBe(IM_SAVED_TEXT);
    // A save that went through is a success, though its text has no check mark.
    expect(q('im-status')!.className).toBe('card-status ok');
    expect(bridge.callsOf('get_im_config')).toHaveLength(2);
  });

  it('keeps the chat-id field as typed key by key, saves the ids it lists and shows them normalised', async () => {
    const saves: unknown[] = [];
    let stored = IM;
    bridge
      .answer('save_im_config', (args) => {
        saves.push(args.telegram);
        stored = { ...stored, telegram: args.telegram as unknown as typeof IM.telegram };
        return null;
      })
      .answer('get_im_config', () => stored);
    const typed = '-1001, 2';
    for (let end = 1; end <= typed.length; end += 1) {
      type('im-telegram-chat-ids', typed.slice(0, end));
      await settle();
      expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe(typed.slice(0, end));
    }
    expect(q('im-unsaved')).not.toBeNull();
    q('im-save')!.click();
    await settle();
    expect(saves).toEqual([{ enabled: false, token: '', allowed_chat_ids: [-1001, 2] }]);
    expect(q('im-status')!.textContent).toBe(IM_SAVED_TEXT);
    expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe('-1001,2');
    expect(q('im-unsaved')).toBeNull();
  });

  it('refuses a save whose chat ids hold a piece that is no chat id, naming it', async () => {
    bridge.answer('save_im_config', null);
    type('im-telegram-chat-ids', '12, -100x, 34');
    await settle();
    expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe('12, -100x, 34');
    expect(q('im-unsaved')).not.toBeNull();
    q('im-save')!.click();
    await settle();
    expect(bridge.callsOf('save_im_config')).toHaveLength(0);
    expect(q('im-status')!.textContent).toBe('保存失败：「-100x」不是有效的会话 ID（整数，可带负号）');
    expect(q('im-status')!.className).toBe('card-status err');
    expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe('12, -100x, 34');
  });

  // A piece past the safe range is told as any other: what is wanted is a
  // whole number, and that one cannot be kept as typed.
  it.each(['0x1A', '1e3', '1.5', '99999999999999999999', '9007199254740992', '-9007199254740992'])(
    'refuses to save or check chat ids holding %j, saying what a chat id is, in red',
    async (piece) => {
      bridge.answer('save_im_config', null);
      fetchMock.mockResolvedValue(new Response(JSON.stringify({ ok: true }), { status: 200 }));
      type('im-telegram-chat-ids', `-100, ${piece}`);
      await settle();
      q('im-save')!.click();
      await settle();
      expect(bridge.callsOf('save_im_config')).toHaveLength(0);
      expect([q('im-status')!.textContent, q('im-status')!.className]).toEqual([
        `保存失败：「${piece}」不是有效的会话 ID（整数，可带负号）`,
        'card-status err',
      ]);
      q('im-check')!.click();
      await settle();
      expect(fetchMock).not.toHaveBeenCalled();
      expect([q('im-status')!.textContent, q('im-status')!.className]).toEqual([
        `❌ 验证失败：「${piece}」不是有效的会话 ID（整数，可带负号）`,
        'card-status err',
      ]);
      expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe(`-100, ${piece}`);
      expect(q('im-unsaved')).not.toBeNull();
    },
  );

  it('checks another platform while the Telegram chat ids hold a piece that is no id', async () => {
    type('im-telegram-chat-ids', '0x1A');
    q('im-tab-dingtalk')!.click();
    await settle();
    fetchMock.mockResolvedValue(new Response(JSON.stringify({ ok: true }), { status: 200 }));
    q('im-check')!.click();
    await settle();
    expect(fetchMock.mock.calls.map(([url]) => url)).toEqual(['http://127.0.0.1:18766/im/test/dingtalk']);
    expect(q('im-status')!.textContent).toBe('✅ 配置验证通过');
  });

  it('keeps ids typed while a save runs, marks them unsaved and sends them with the next save', async () => {
    const saves: unknown[] = [];
    let stored = IM;
    let answerSave = () => undefined as void;
    bridge
      .answer(
        'save_im_config',
        (args) =>
          new Promise<null>((resolve) => {
            answerSave = () => {
              saves.push((args.telegram as { allowed_chat_ids: unknown }).allowed_chat_ids);
              stored = { ...stored, telegram: args.telegram as unknown as typeof IM.telegram };
              resolve(null);
            };
          }),
      )
      .answer('get_im_config', () => stored);
    type('im-telegram-chat-ids', '12, 34');
    q('im-save')!.click();
    await settle();
    type('im-telegram-chat-ids', '12, 34, 56');
    answerSave();
    await settle();
    expect(saves).toEqual([[12, 34]]);
    expect(q('im-status')!.textContent).toBe(IM_SAVED_TEXT);
    expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe('12, 34, 56');
    expect(q('im-unsaved')).not.toBeNull();

    q('im-save')!.click();
    await settle();
    answerSave();
    await settle();
    expect(saves).toEqual([[12, 34], [12, 34, 56]]);
    expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe('12,34,56');
    expect(q('im-unsaved')).toBeNull();
  });

  it('keeps a chat-id text on its way to the next id over reloads, and follows a list stored elsewhere', async () => {
    let stored = { ...IM, telegram: { ...IM.telegram, allowed_chat_ids: [12] } };
    bridge.answer('get_im_config', () => stored);
    const reload = async () => {
      await models.im.reload();
      await settle();
    };
    await reload();
    expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe('12');
    // Neither "12," nor "12,-" changes the list, so the form is not dirty and
    // a reload takes the stored record; it must leave the text being typed alone.
    for (const typed of ['12,', '12,-']) {
      type('im-telegram-chat-ids', typed);
      await settle();
      expect(q('im-unsaved') === null).toBe(typed === '12,');
      await reload();
      expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe(typed);
    }
    stored = { ...IM, telegram: { ...IM.telegram, allowed_chat_ids: [56] } };
    await reload();
    expect(q<HTMLInputElement>('im-telegram-chat-ids')!.value).toBe('56');
  });

  it('marks the chat ids unsaved only when the list they give differs from the stored one', async () => {
    type('im-telegram-chat-ids', ' , ');
    await settle();
    expect(q('im-unsaved')).toBeNull();
    type('im-telegram-chat-ids', '7');
    await settle();
    expect(q('im-unsaved')).not.toBeNull();
  });

  it('shows the Lark callback and token only in webhook mode, and keeps the token when switching back', async () => {
    q('im-tab-lark')!.click();
    await settle();
    expect(q('im-lark-callback')).toBeNull();
    expect(q('im-lark-verify-token')).toBeNull();
    const select = q<HTMLSelectElement>('im-lark-mode')!;
    select.value = 'webhook';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(q('im-lark-callback')!.textContent).toContain('http://<你的公网地址>:18766/im/webhook/lark');
    type('im-lark-verify-token', 'vt');
    select.value = 'websocket';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(q('im-lark-verify-token')).toBeNull();
    expect(models.im.form.form!.lark).toEqual({ ...IM.lark, connection_mode: 'websocket', verify_token: 'vt' });
  });

  it('checks only the selected platform with its edited object', async () => {
    type('im-telegram-token', 'unsaved-telegram');
    q('im-tab-whatsapp')!.click();
    await settle();
    type('im-whatsapp-phone-number-id', '42');
    fetchMock.mockResolvedValue(new Response(JSON.stringify({ ok: false, error: 'graph token 无效' }), { status: 400 }));
    q('im-check')!.click();
    await settle();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe('http://127.0.0.1:18766/im/test/whatsapp');
    expect(JSON.parse(init.body)).toEqual({ ...IM.whatsapp, phone_number_id: '42' });
    expect(q('im-status')!.textContent).toBe('❌ graph token 无效');
    expect(q('im-status')!.className).toBe('card-status err');
  });

  it('reports an unreachable daemon or an answer that is no JSON', async () => {
    fetchMock.mockRejectedValueOnce(new TypeError('Load failed'));
    q('im-check')!.click();
    await settle();
    expect(q('im-status')!.textContent).toBe('❌ 验证失败：Load failed');
    fetchMock.mockResolvedValueOnce(new Response('<html>502</html>', { status: 502 }));
    q('im-check')!.click();
    await settle();
    expect(q('im-status')!.textContent).toMatch(/^❌ 验证失败：.+/);
  });

  it('keeps the edits after a refused save and says why', async () => {
    type('im-telegram-token', 'kept');
    bridge.fail('save_im_config', 'Permission denied');
    q('im-save')!.click();
    await settle();
    expect(q('im-status')!.textContent).toBe('保存失败：Permission denied');
    expect(q('im-status')!.className).toBe('card-status err');
    expect(q<HTMLInputElement>('im-telegram-token')!.value).toBe('kept');
  });
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../../testing/fakeBridge';
import { FakeBridge as Bridge, installFakeBridge } from '../../testing/fakeBridge';
import { ChatInput } from './ChatInput';
import type { AttachedImage } from './mentions';

let bridge: FakeBridge;
let root: HTMLElement;
let submits: number;
let pasted: AttachedImage[];

function Harness({ workspace = '', images = [] as AttachedImage[], initial = '' }) {
  const [text, setText] = useState(initial);
  return (
    <ChatInput
      value={text}
      onChange={setText}
      onSubmit={() => (submits += 1)}
      disabled={false}
      placeholder="输入"
      workspace={workspace}
      images={images}
      onPasteImages={(list) => pasted.push(...list)}
    />
  );
}

async function flush(): Promise<void> {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

function field(): HTMLInputElement {
  return root.querySelector('input') as HTMLInputElement;
}

async function typeText(text: string, caret = text.length): Promise<void> {
  await act(() => {
    const input = field();
    input.value = text;
    input.setSelectionRange(caret, caret);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await flush();
}

async function key(name: string, init: KeyboardEventInit = {}): Promise<KeyboardEvent> {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...init });
  await act(() => {
    field().dispatchEvent(event);
  });
  await act(() => {
    field().dispatchEvent(new KeyboardEvent('keyup', { key: name, bubbles: true }));
  });
  await flush();
  return event;
}

function lines(): string[] {
  return [...root.querySelectorAll('.mention-popover > *')].map((e) =>
    e.classList.contains('mention-item') ? `${e.classList.contains('active') ? '>' : ' '}${e.textContent}` : `(${e.textContent})`,
  );
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  bridge = installFakeBridge({ label: 'companion' });
  root = document.createElement('div');
  document.body.appendChild(root);
  submits = 0;
  pasted = [];
  // The next display frame comes after the render, as in the web view.
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((fn) => {
    setTimeout(() => fn(0), 0);
    return 0;
  });
});

afterEach(() => {
  render(null, root);
  root.remove();
  Bridge.uninstall();
});

describe('ChatInput completion', () => {
  it('lists attached images, then workspace files, and inserts the chosen one', async () => {
    bridge.answer('list_workspace_mention_files', (args) =>
      args.query === 'sr' ? [{ path: '/w/src/app.ts', rel: 'src/app.ts' }] : [],
    );
    const images = [{ name: 'srshot.png', path: '/up/1.png' }];
    render(<Harness workspace="/w" images={images} />, root);
    await typeText('see @sr');
    expect(bridge.callsOf('list_workspace_mention_files').at(-1)?.args).toEqual({ query: 'sr', limit: 16 });
    expect(lines()).toEqual(['>图srshot.png', ' 文件src/app.ts']);
    await key('ArrowDown');
    await key('Enter');
    expect(field().value).toBe('see @src/app.ts ');
    expect(field().selectionStart).toBe(16);
    expect(root.querySelector('.mention-popover')).toBeNull();
    expect(submits).toBe(0);
  });

  it('tells the user to choose a workspace, or that nothing matched', async () => {
    let answer: (hits: never[]) => void = () => {};
    bridge.answer('list_workspace_mention_files', () => new Promise((resolve) => (answer = resolve)));
    render(<Harness />, root);
    await typeText('@');
    expect(lines()).toEqual(['(加载工作区文件…)']);
    await act(() => answer([]));
    await flush();
    expect(lines()).toEqual(['(请先选择工作区，再 @ 引用项目文件)']);
    bridge.answer('list_workspace_mention_files', []);
    await typeText('@x');
    expect(lines()).toEqual(['(无匹配文件或图片)']);
  });

  it('opens the slash list with collections first and wraps the highlight both ways', async () => {
    bridge.answer('mkflow_list', { flows: [{ name: 'login', display_name: '', steps: 3, mode: 'trace', event_count: 1 }] });
    bridge.answer('mkflow_collection_list', { collections: [{ id: 'c', name: 'daily', description: '', flows: [] }] });
    render(<Harness />, root);
    await typeText('/');
    expect(lines()).toEqual(['>合daily 0条轨迹', ' 流login 3步']);
    await key('ArrowUp');
    expect(lines()[1]).toBe('>流login 3步');
    await key('ArrowDown');
    expect(lines()[0]).toBe('>合daily 0条轨迹');
    await typeText('/da run it', 3);
    await key('Tab');
    expect(field().value).toBe('/col:daily run it');
    expect(field().selectionStart).toBe(11);
    expect(bridge.callsOf('mkflow_list')).toHaveLength(1);
  });

  it('shows an empty slash list when both lists fail', async () => {
    bridge.fail('mkflow_list', 'Agent 服务不可用，请确认后台 Daemon 已启动：refused');
    bridge.fail('mkflow_collection_list', 'Daemon HTTP GET /mkflow/collection/list 500');
    render(<Harness />, root);
    await typeText('/x');
    expect(lines()).toEqual(['(无匹配流程或合集)']);
  });

  it('closes with Escape and stays closed on its release; typing reopens', async () => {
    bridge.answer('list_workspace_mention_files', [{ path: '/w/a.ts', rel: 'a.ts' }]);
    render(<Harness workspace="/w" />, root);
    await typeText('@a');
    expect(lines()).toHaveLength(1);
    await key('Escape');
    expect(root.querySelector('.mention-popover')).toBeNull();
    await typeText('@a.');
    expect(lines()).toHaveLength(1);
  });
});

describe('ChatInput list lifetime', () => {
  // The companion's part: it may replace the text or disable the field at any time.
  let outside: { setText: (text: string) => void; setDisabled: (disabled: boolean) => void };

  function Outside() {
    const [text, setText] = useState('');
    const [disabled, setDisabled] = useState(false);
    outside = { setText, setDisabled };
    return (
      <ChatInput
        value={text}
        onChange={setText}
        onSubmit={() => (submits += 1)}
        disabled={disabled}
        placeholder="输入"
        workspace="/w"
        images={[]}
        onPasteImages={() => {}}
      />
    );
  }

  it('closes the list once the text no longer holds its trigger, and while the field is disabled', async () => {
    bridge.answer('list_workspace_mention_files', [{ path: '/w/a.ts', rel: 'a.ts' }]);
    bridge.answer('mkflow_list', { flows: [{ name: 'login', display_name: '', steps: 3, mode: 'trace', event_count: 1 }] });
    bridge.answer('mkflow_collection_list', { collections: [] });
    const cases: { typed: string; change: () => void; what: string }[] = [
      { typed: '看 @a', change: () => outside.setText(''), what: 'text cleared' },
      { typed: '/lo', change: () => outside.setText(''), what: 'slash text cleared' },
      { typed: '看 @a', change: () => outside.setText('看 a'), what: 'trigger removed' },
      { typed: '/lo', change: () => outside.setDisabled(true), what: 'field disabled' },
    ];
    for (const c of cases) {
      render(<Outside />, root);
      await typeText(c.typed);
      expect(root.querySelector('.mention-item'), c.what).not.toBeNull();
      await act(c.change);
      await flush();
      expect(root.querySelector('.mention-popover'), c.what).toBeNull();
      render(null, root);
    }
    // Text kept as typed keeps the list open.
    render(<Outside />, root);
    await typeText('/lo');
    await act(() => outside.setText('/lo'));
    expect(lines()).toEqual(['>流login 3步']);
  });
});

describe('ChatInput keys', () => {
  it('submits on Enter alone, never during an input-method composition', async () => {
    bridge.answer('list_workspace_mention_files', []);
    render(<Harness initial="你好" />, root);
    const cases: { init: KeyboardEventInit; submits: boolean }[] = [
      { init: { isComposing: true }, submits: false },
      { init: { keyCode: 229 }, submits: false },
      { init: { shiftKey: true }, submits: false },
      { init: {}, submits: true },
    ];
    for (const c of cases) {
      const before = submits;
      const event = await key('Enter', c.init);
      expect(submits - before, JSON.stringify(c.init)).toBe(c.submits ? 1 : 0);
      expect(event.defaultPrevented, JSON.stringify(c.init)).toBe(c.submits);
    }
    // An open list without entries does not hold Enter back.
    await typeText('@zz');
    expect(lines()).toEqual(['(无匹配文件或图片)']);
    await key('Enter');
    expect(submits).toBe(2);
  });
});

describe('ChatInput paste', () => {
  function clipboard(items: File[], files: File[], text = 'beside'): DataTransfer {
    return {
      items: items.map((file) => ({ kind: 'file', type: file.type, getAsFile: () => file })),
      files,
      getData: () => text,
    } as unknown as DataTransfer;
  }

  async function paste(data: DataTransfer): Promise<Event> {
    const event = new Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'clipboardData', { value: data });
    await act(() => {
      field().dispatchEvent(event);
    });
    for (let i = 0; i < 5; i += 1) await flush();
    return event;
  }

  it('stores pasted images once each and mentions them in the text', async () => {
    bridge.answer('import_companion_image_data', (args) => ({ path: `/up/${args.name}`, name: args.name }));
    const shot = new File([new Uint8Array([1, 2, 3])], 'image.png', { type: 'image/png' });
    render(<Harness initial="hi" />, root);
    const event = await paste(clipboard([shot], [shot]));
    expect(event.defaultPrevented).toBe(true);
    expect(bridge.callsOf('import_companion_image_data').map((c) => c.args)).toEqual([
      { name: 'image.png', data: 'AQID' },
    ]);
    expect(pasted).toEqual([{ path: '/up/image.png', name: 'image.png' }]);
    expect(field().value).toBe('hi @image.png ');
  });

  it('skips images that fail and pastes text as usual', async () => {
    let n = 0;
    bridge.answer('import_companion_image_data', () => {
      n += 1;
      if (n === 1) throw 'invalid base64 image data';
      return { path: '/up/2.png', name: 'pasted.png' };
    });
    render(<Harness />, root);
    const bad = new File([new Uint8Array([9])], 'x.png', { type: 'image/png' });
    const unnamed = new File([new Uint8Array([7, 7])], '', { type: 'image/png' });
    await paste(clipboard([bad, unnamed], []));
    expect(bridge.callsOf('import_companion_image_data').map((c) => c.args.name)).toEqual(['x.png', 'pasted.png']);
    expect(field().value).toBe('@pasted.png ');
    expect(console.error).toHaveBeenCalledWith('[image] paste failed:', 'invalid base64 image data');

    const textOnly = await paste(clipboard([], []));
    expect(textOnly.defaultPrevented).toBe(false);
  });
});

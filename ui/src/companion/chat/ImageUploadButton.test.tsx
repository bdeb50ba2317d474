import { render } from 'preact';
import { act } from 'preact/test-utils';
import { useState } from 'preact/hooks';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../../testing/fakeBridge';
import { installFakeBridge } from '../../testing/fakeBridge';
import { advance, screenHostWithFakeTimers } from '../../testing/screenHost';
import { ImageUploadButton, badgeText } from './ImageUploadButton';
import type { AttachedImage } from './mentions';
import { useImageAttachments } from './useImageAttachments';

let bridge: FakeBridge;
const host = screenHostWithFakeTimers();

function images(n: number): AttachedImage[] {
  return Array.from({ length: n }, (_, i) => ({ name: `shot-${i}.png`, path: `/up/${i}.png` }));
}

function Bar({ initial }: { initial: AttachedImage[] }) {
  const [list, setList] = useState(initial);
  const attachments = useImageAttachments(list, (update) => setList((current) => update(current)));
  return (
    <div>
      <ImageUploadButton
        images={list}
        onRemove={attachments.removeImage}
        uploading={attachments.uploading}
        onPick={() => void attachments.pickImage()}
      />
      <output>{list.map((i) => i.name).join(',')}</output>
    </div>
  );
}

const settle = (ms = 0): Promise<void> => advance(ms);

function hover(selector: string, type: 'mouseenter' | 'mouseleave'): void {
  act(() => {
    host.root.querySelector(selector)?.dispatchEvent(new MouseEvent(type, { bubbles: false }));
  });
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  bridge = installFakeBridge({ label: 'companion' });
});

describe('ImageUploadButton', () => {
  it('counts the images in its badge and labels', () => {
    expect([0, 1, 99, 100, 250].map(badgeText)).toEqual(['0', '1', '99', '99+', '99+']);
    const cases = [
      { n: 0, label: '上传图片', title: '上传图片', badge: null },
      { n: 3, label: '已选 3 张图片，继续上传', title: '已选 3 张图片，悬停查看', badge: '3' },
      { n: 100, label: '已选 100 张图片，继续上传', title: '已选 100 张图片，悬停查看', badge: '99+' },
    ];
    for (const c of cases) {
      act(() => render(<Bar initial={images(c.n)} />, host.root));
      const button = host.root.querySelector('.workspace-image-btn') as HTMLElement;
      expect(button.getAttribute('aria-label'), String(c.n)).toBe(c.label);
      expect(button.getAttribute('title'), String(c.n)).toBe(c.title);
      expect(button.classList.contains('active'), String(c.n)).toBe(c.n > 0);
      expect(host.root.querySelector('.workspace-image-badge')?.textContent ?? null, String(c.n)).toBe(c.badge);
      act(() => render(null, host.root));
    }
  });

  it('keeps its list open while the pointer comes back within 120 ms and closes when the last image goes', async () => {
    act(() => render(<Bar initial={images(2)} />, host.root));
    hover('.workspace-image-wrap', 'mouseenter');
    expect(host.root.querySelector('.workspace-image-panel-head')?.textContent).toBe('已上传 2 张');
    const thumb = host.root.querySelector('.workspace-image-thumb') as HTMLImageElement;
    expect(thumb.getAttribute('src')).toBe('ruzo-asset://localhost/%2Fup%2F0.png');
    expect(thumb.getAttribute('loading')).toBe('lazy');
    hover('.workspace-image-wrap', 'mouseleave');
    await settle(119);
    hover('.workspace-image-wrap', 'mouseenter');
    await settle(500);
    expect(host.root.querySelector('.workspace-image-panel')).not.toBeNull();
    hover('.workspace-image-wrap', 'mouseleave');
    await settle(120);
    expect(host.root.querySelector('.workspace-image-panel')).toBeNull();

    hover('.workspace-image-wrap', 'mouseenter');
    for (const name of ['shot-0.png', 'shot-1.png']) {
      act(() => (host.root.querySelector(`[aria-label="删除 ${name}"]`) as HTMLElement).click());
    }
    expect(host.root.querySelector('output')?.textContent).toBe('');
    expect(host.root.querySelector('.workspace-image-panel')).toBeNull();
  });
});

describe('useImageAttachments', () => {
  it('imports each chosen image in order, skipping failures, and appends them', async () => {
    bridge.answerBuiltin('dialog:open', ['/pics/a.png', '  ', '/pics/bad.txt', '/pics/c.jpg']);
    bridge.answer('import_companion_image', (args) => {
      if (args.sourcePath.endsWith('.txt')) throw 'unsupported image type';
      return { path: `/up/${args.sourcePath.split('/').pop()}`, name: args.sourcePath.split('/').pop() ?? '' };
    });
    act(() => render(<Bar initial={images(1)} />, host.root));
    act(() => (host.root.querySelector('.workspace-image-btn') as HTMLElement).click());
    expect((host.root.querySelector('.workspace-image-btn') as HTMLButtonElement).disabled).toBe(true);
    await settle();
    expect(bridge.callsOf('dialog:open')[0]?.args).toEqual({
      options: {
        multiple: true,
        title: '选择图片',
        filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'heic', 'heif'] }],
      },
    });
    expect(bridge.callsOf('import_companion_image').map((c) => c.args.sourcePath)).toEqual([
      '/pics/a.png',
      '/pics/bad.txt',
      '/pics/c.jpg',
    ]);
    expect(host.root.querySelector('output')?.textContent).toBe('shot-0.png,a.png,c.jpg');
    expect(console.error).toHaveBeenCalledWith('[image] upload failed:', 'unsupported image type');
    expect((host.root.querySelector('.workspace-image-btn') as HTMLButtonElement).disabled).toBe(false);
  });

  it('changes nothing when the dialog is cancelled or fails', async () => {
    for (const answer of [null, () => Promise.reject('dialog broken')]) {
      bridge.answerBuiltin('dialog:open', answer);
      act(() => render(<Bar initial={[]} />, host.root));
      act(() => (host.root.querySelector('.workspace-image-btn') as HTMLElement).click());
      await settle();
      expect(host.root.querySelector('output')?.textContent).toBe('');
      expect(bridge.callsOf('import_companion_image')).toHaveLength(0);
      act(() => render(null, host.root));
    }
    expect(console.error).toHaveBeenCalledWith('[image] pick failed:', 'dialog broken');
  });
});

// The image button of the workspace bar with its count badge and the hover
// list of attached images (thumbnails through the local-file scheme).

import { useEffect, useRef, useState } from 'preact/hooks';
import { convertFileSrc } from '../../shared/bridge/client';
import type { AttachedImage } from './mentions';
import './ImageUploadButton.css';

export const PANEL_HIDE_MS = 120;

export interface ImageUploadButtonProps {
  images: AttachedImage[];
  onRemove: (path: string) => void;
  uploading: boolean;
  onPick: () => void;
}

export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}

export function ImageUploadButton({ images, onRemove, uploading, onPick }: ImageUploadButtonProps) {
  const [panelOpen, setPanelOpen] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const count = images.length;

  const cancelHide = (): void => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
  };

  useEffect(() => {
    if (count === 0) setPanelOpen(false);
  }, [count]);
  useEffect(() => cancelHide, []);

  return (
    <div
      class="workspace-image-wrap"
      onMouseEnter={() => {
        cancelHide();
        if (count > 0) setPanelOpen(true);
      }}
      onMouseLeave={() => {
        cancelHide();
        hideTimer.current = setTimeout(() => {
          hideTimer.current = null;
          setPanelOpen(false);
        }, PANEL_HIDE_MS);
      }}
    >
      {panelOpen && count > 0 && (
        <div class="workspace-image-panel" role="list" aria-label="已上传图片">
          <div class="workspace-image-panel-head">已上传 {count} 张</div>
          <div class="workspace-image-list">
            {images.map((image, index) => (
              <div class="workspace-image-item" role="listitem" key={`${index}:${image.path}`}>
                <img class="workspace-image-thumb" src={convertFileSrc(image.path) ?? ''} alt="" loading="lazy" />
                <span class="workspace-image-name" title={image.name}>
                  {image.name}
                </span>
                <button
                  type="button"
                  class="workspace-image-remove"
                  title="删除"
                  aria-label={`删除 ${image.name}`}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={(event) => {
                    event.stopPropagation();
                    onRemove(image.path);
                  }}
                >
                  ×
                </button>
              </div>
            ))}
          </div>
        </div>
      )}
      <button
        type="button"
        class={count > 0 ? 'workspace-image-btn active' : 'workspace-image-btn'}
        disabled={uploading}
        aria-label={count > 0 ? `已选 ${count} 张图片，继续上传` : '上传图片'}
        title={count > 0 ? `已选 ${count} 张图片，悬停查看` : '上传图片'}
        data-testid="image-upload-btn"
        onClick={onPick}
      >
        <svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true">
          <rect x="3" y="4" width="18" height="16" rx="2" fill="none" stroke="currentColor" stroke-width="1.8" />
          <circle cx="9" cy="10" r="2" fill="none" stroke="currentColor" stroke-width="1.8" />
          <path d="M3 17l5-5 4 4 3-3 6 6" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round" />
        </svg>
        {count > 0 && (
          <span class="workspace-image-badge" aria-hidden="true">
            {badgeText(count)}
          </span>
        )}
      </button>
    </div>
  );
}

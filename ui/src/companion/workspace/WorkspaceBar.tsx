// The row between the tool row and the input bar: the workspace picker, the
// brush and eraser of the drawing overlay, the image button and, with the
// DeepSeek Harness engine, the button that opens its window.

import { invoke } from '../../shared/bridge/client';
import { ImageUploadButton } from '../chat/ImageUploadButton';
import type { AttachedImage } from '../chat/mentions';
import { useImageAttachments } from '../chat/useImageAttachments';
import type { CursorWorkspace } from './useCursorWorkspace';
import type { DrawTools } from './useDrawTools';
import './WorkspaceBar.css';

export interface WorkspaceBarProps {
  images: AttachedImage[];
  onImagesChange: (update: (current: AttachedImage[]) => AttachedImage[]) => void;
  workspaceState: CursorWorkspace;
  drawTools: DrawTools;
  agentMode: string;
}

const ICON = { width: 14, height: 14, viewBox: '0 0 24 24', 'aria-hidden': true } as const;
const STROKE = { fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' } as const;

export function WorkspaceBar({ images, onImagesChange, workspaceState, drawTools, agentMode }: WorkspaceBarProps) {
  const attachments = useImageAttachments(images, onImagesChange);
  const { workspace, label, picking } = workspaceState;
  const brushLabel = drawTools.brushActive ? '关闭画笔' : '画笔标注';
  return (
    <div class="workspace-bar">
      <div class="workspace-picker">
        <button
          type="button"
          class="workspace-btn"
          title={workspace !== '' ? workspace : '选择项目目录作为助手工作区'}
          aria-label="选择工作区"
          disabled={picking}
          data-testid="workspace-btn"
          onClick={() => void workspaceState.pickWorkspace()}
        >
          <span class="workspace-btn-icon" aria-hidden="true">
            📁
          </span>
          <span class="workspace-btn-label">{picking ? '选择中…' : label}</span>
        </button>
        {workspace !== '' && (
          <button
            type="button"
            class="workspace-clear"
            title="清除工作区"
            aria-label="清除工作区"
            onClick={() => void workspaceState.clearWorkspace()}
          >
            ×
          </button>
        )}
      </div>
      <div class="workspace-tools">
        <button
          type="button"
          class={drawTools.brushActive ? 'workspace-tool-btn active' : 'workspace-tool-btn'}
          title={brushLabel}
          aria-label={brushLabel}
          aria-pressed={drawTools.brushActive}
          data-testid="brush-btn"
          onClick={() => void drawTools.toggleBrush()}
        >
          <svg {...ICON}>
            <path {...STROKE} d="M4 20l4-1 10-10-3-3L5 16l-1 4z" />
            <path {...STROKE} d="M13.5 7.5l3 3" />
          </svg>
        </button>
        <button
          type="button"
          class="workspace-tool-btn"
          title="橡皮擦清除"
          aria-label="橡皮擦清除"
          data-testid="eraser-btn"
          onClick={() => void drawTools.clearDrawings()}
        >
          <svg {...ICON}>
            <path {...STROKE} d="M8 20h12" />
            <path {...STROKE} d="M5.5 15.5l9-9a2 2 0 0 1 2.8 0l1.2 1.2a2 2 0 0 1 0 2.8L12 17H8z" />
            <path {...STROKE} d="M10 11l4 4" />
          </svg>
        </button>
      </div>
      <ImageUploadButton
        images={images}
        onRemove={attachments.removeImage}
        uploading={attachments.uploading}
        onPick={() => void attachments.pickImage()}
      />
      {agentMode === 'dsh' && (
        <button
          type="button"
          class="workspace-tool-btn"
          title="打开 DeepSeek Harness"
          aria-label="打开 DeepSeek Harness"
          onClick={() => {
            invoke('show_deepseek_harness_window').catch(() => {});
          }}
        >
          <svg {...ICON}>
            <path {...STROKE} d="M13 3L5 14h6l-1 7 8-11h-6l1-7z" />
          </svg>
        </button>
      )}
    </div>
  );
}

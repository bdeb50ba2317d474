// The companion's one-line task field with its completion list: "@" mentions
// of attached images and workspace files, "/" flow and collection commands,
// and images pasted from the clipboard. The companion window owns the text
// and the images; the field edits them and signals a submit.

import type { JSX } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../../shared/bridge/client';
import type { FlowCollection, FlowSummary, WorkspaceFileHit } from '../../shared/records';
import type { AttachedImage, Candidate, Trigger } from './mentions';
import {
  KIND_BADGES,
  appendImageMentions,
  applyCandidate,
  detectTrigger,
  fileCandidates,
  holdsTrigger,
  imageCandidates,
  slashCandidates,
} from './mentions';
import { pastedImageFiles, readAsDataUrl } from './clipboardImages';
import './ChatInput.css';

export const MENTION_LIMIT = 16;

export interface ChatInputProps {
  value: string;
  onChange: (text: string) => void;
  onSubmit: () => void;
  disabled: boolean;
  placeholder: string;
  workspace: string;
  images: AttachedImage[];
  onPasteImages: (images: AttachedImage[]) => void;
}

interface SlashLists {
  flows: FlowSummary[];
  collections: FlowCollection[];
  flowsLoading: boolean;
  collectionsLoading: boolean;
}

const EMPTY_SLASH: SlashLists = { flows: [], collections: [], flowsLoading: false, collectionsLoading: false };

interface FileState {
  hits: WorkspaceFileHit[];
  loading: boolean;
  loaded: boolean;
}

const EMPTY_FILES: FileState = { hits: [], loading: false, loaded: false };

/** A key press that belongs to an input method's composition (a Chinese IME commits syllables with Enter). */
function isComposing(event: KeyboardEvent): boolean {
  return event.isComposing || event.keyCode === 229;
}

export function ChatInput(props: ChatInputProps) {
  const { value, onChange, onSubmit, disabled, placeholder, workspace, images, onPasteImages } = props;
  const field = useRef<HTMLInputElement>(null);
  const [trigger, setTrigger] = useState<Trigger | null>(null);
  const [activeIndex, setActiveIndex] = useState(0);
  const [files, setFiles] = useState<FileState>(EMPTY_FILES);
  const [slash, setSlash] = useState<SlashLists>(EMPTY_SLASH);
  const escapeClosed = useRef(false);
  const latest = useRef({ value, onChange });
  latest.current = { value, onChange };

  // The list lives only as long as the field holds its trigger: a submit by the
  // send button, a text replaced from outside or a disabled field closes it.
  const shown = trigger !== null && !disabled && holdsTrigger(value, trigger) ? trigger : null;
  useEffect(() => {
    if (trigger !== null && shown === null) setTrigger(null);
  }, [trigger, shown]);

  const completion = shown?.completion ?? null;
  const query = shown?.query ?? '';

  // Workspace files: asked anew for every query; only the latest answer counts.
  useEffect(() => {
    if (completion !== 'mention') {
      setFiles(EMPTY_FILES);
      return;
    }
    let current = true;
    setFiles((previous) => ({ ...previous, loading: true }));
    invoke('list_workspace_mention_files', { query, limit: MENTION_LIMIT })
      .then(
        (hits) => (Array.isArray(hits) ? hits : []),
        () => [] as WorkspaceFileHit[],
      )
      .then((hits) => {
        if (current) setFiles({ hits, loading: false, loaded: true });
      });
    return () => {
      current = false;
    };
  }, [completion, query, workspace]);

  // Flows and collections: fetched once each time the slash list opens.
  useEffect(() => {
    if (completion !== 'slash') {
      setSlash(EMPTY_SLASH);
      return;
    }
    let open = true;
    setSlash({ flows: [], collections: [], flowsLoading: true, collectionsLoading: true });
    invoke('mkflow_list').then(
      (answer) => open && setSlash((s) => ({ ...s, flows: listOf(answer?.flows), flowsLoading: false })),
      () => open && setSlash((s) => ({ ...s, flows: [], flowsLoading: false })),
    );
    invoke('mkflow_collection_list').then(
      (answer) =>
        open && setSlash((s) => ({ ...s, collections: listOf(answer?.collections), collectionsLoading: false })),
      () => open && setSlash((s) => ({ ...s, collections: [], collectionsLoading: false })),
    );
    return () => {
      open = false;
    };
  }, [completion]);

  const images_ = useMemo(() => imageCandidates(images, query), [images, query]);
  const entries: Candidate[] = useMemo(() => {
    if (completion === 'mention') return [...images_, ...fileCandidates(files.hits)];
    if (completion === 'slash') return slashCandidates(slash.collections, slash.flows, query);
    return [];
  }, [completion, images_, files.hits, slash, query]);

  useEffect(() => setActiveIndex(0), [query, completion, entries.length]);

  const detect = (text: string, caret: number | null): void => {
    setTrigger(detectTrigger(text, caret ?? text.length));
  };

  const focusAt = (caret: number | null): void => {
    requestAnimationFrame(() => {
      const input = field.current;
      if (input === null) return;
      input.focus();
      if (caret !== null) input.setSelectionRange(caret, caret);
    });
  };

  const choose = (candidate: Candidate): void => {
    if (shown === null) return;
    const caret = field.current?.selectionStart ?? value.length;
    const next = applyCandidate(value, shown.anchor, caret, candidate);
    onChange(next.text);
    setTrigger(null);
    focusAt(next.caret);
  };

  const onKeyDown = (event: JSX.TargetedKeyboardEvent<HTMLInputElement>): void => {
    if (isComposing(event)) return;
    if (completion !== null && entries.length > 0) {
      switch (event.key) {
        case 'ArrowDown':
          event.preventDefault();
          setActiveIndex((i) => (i + 1) % entries.length);
          return;
        case 'ArrowUp':
          event.preventDefault();
          setActiveIndex((i) => (i - 1 + entries.length) % entries.length);
          return;
        case 'Enter':
        case 'Tab': {
          event.preventDefault();
          const candidate = entries[Math.min(activeIndex, entries.length - 1)];
          if (candidate !== undefined) choose(candidate);
          return;
        }
        case 'Escape':
          event.preventDefault();
          escapeClosed.current = true;
          setTrigger(null);
          return;
        default:
          break;
      }
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      onSubmit();
    }
  };

  const onKeyUp = (event: JSX.TargetedKeyboardEvent<HTMLInputElement>): void => {
    if (event.key === 'Escape' && escapeClosed.current) {
      escapeClosed.current = false;
      return;
    }
    const input = event.currentTarget;
    detect(input.value, input.selectionStart);
  };

  const onPaste = (event: JSX.TargetedClipboardEvent<HTMLInputElement>): void => {
    const found = pastedImageFiles(event.clipboardData);
    if (found.length === 0) return;
    event.preventDefault();
    void importPasted(found);
  };

  const importPasted = async (found: File[]): Promise<void> => {
    const stored: AttachedImage[] = [];
    for (const file of found) {
      try {
        const url = await readAsDataUrl(file);
        const comma = url.indexOf(',');
        if (comma < 0) continue;
        const answer = await invoke('import_companion_image_data', {
          name: file.name || 'pasted.png',
          data: url.slice(comma + 1),
        });
        stored.push({ path: answer.path, name: answer.name });
      } catch (reason) {
        console.error('[image] paste failed:', errorText(reason));
      }
    }
    if (stored.length === 0) return;
    onPasteImages(stored);
    latest.current.onChange(appendImageMentions(latest.current.value, stored));
    setTrigger(null);
    focusAt(null);
  };

  const workspaceHint =
    completion === 'mention' &&
    query === '' &&
    files.loaded &&
    !files.loading &&
    workspace.trim() === '' &&
    files.hits.length === 0 &&
    images_.length === 0;

  return (
    <div class="mention-input-wrap">
      {completion !== null && (
        <div class="mention-popover" role="listbox" data-testid="mention-popover">
          {completion === 'slash' && (slash.flowsLoading || slash.collectionsLoading) && (
            <div class="mention-empty">加载中…</div>
          )}
          {completion === 'slash' && !slash.flowsLoading && !slash.collectionsLoading && entries.length === 0 && (
            <div class="mention-empty">无匹配流程或合集</div>
          )}
          {completion === 'mention' && workspaceHint && <div class="mention-empty">请先选择工作区，再 @ 引用项目文件</div>}
          {completion === 'mention' && !workspaceHint && files.loading && (
            <div class="mention-empty">加载工作区文件…</div>
          )}
          {completion === 'mention' && !workspaceHint && !files.loading && entries.length === 0 && (
            <div class="mention-empty">无匹配文件或图片</div>
          )}
          {entries.map((candidate, index) => (
            <button
              type="button"
              key={candidate.key}
              class={index === activeIndex ? 'mention-item active' : 'mention-item'}
              role="option"
              aria-selected={index === activeIndex}
              data-kind={candidate.kind}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => choose(candidate)}
            >
              <span class={`mention-kind mention-kind-${candidate.kind}`}>{KIND_BADGES[candidate.kind]}</span>
              <span class="mention-label">{candidate.label}</span>
              {candidate.note !== null && <span class="mention-meta">{candidate.note}</span>}
            </button>
          ))}
        </div>
      )}
      <input
        ref={field}
        class="chat-input"
        type="text"
        value={value}
        disabled={disabled}
        placeholder={placeholder}
        aria-label="任务输入"
        data-testid="chat-input"
        autocomplete="off"
        spellcheck={false}
        onInput={(event) => {
          const input = event.currentTarget;
          onChange(input.value);
          detect(input.value, input.selectionStart);
        }}
        onClick={(event) => detect(event.currentTarget.value, event.currentTarget.selectionStart)}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
        onPaste={onPaste}
      />
    </div>
  );
}

function listOf<T>(value: T[] | undefined): T[] {
  return Array.isArray(value) ? value : [];
}

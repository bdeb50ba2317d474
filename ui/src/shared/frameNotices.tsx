// The notices of questions that frames of another origin, or scripts
// injected into the page, asked the engine. The shell answered each at once
// as dismissed, so nothing waits on the user: a notice only says that it
// happened. It therefore stops nothing either. Unlike the page's own
// questions it makes no part of the page inert, takes no focus and listens
// to no key, so a field being typed in keeps every key while a frame asks
// in a loop; only its own button closes it.

import { render } from 'preact';
import { listen } from './bridge/client';
import type { FrameQuestion } from './bridge/events';
import type { Unlisten } from './bridge/pageApi';
import { FrameQuestionGate } from './frameQuestionGate';
import './FrameNotices.css';

/**
 * The line above the text of a question a frame of another origin, or a
 * script injected into the page, asked the engine.
 */
export const FRAME_QUESTION_FROM: Record<FrameQuestion['kind'], string> = {
  alert: '本页中的外部框架或脚本显示了以下消息：',
  confirm: '本页中的外部框架或脚本请求确认，已自动取消：',
  prompt: '本页中的外部框架或脚本请求输入，已自动取消：',
};

/** The line shown once the page's frames have asked too often. */
export const FRAME_QUESTIONS_MUTED = '本页中的外部框架或脚本提问过于频繁，此后的提问将自动取消，不再显示。';

export const CLOSE_TEXT = '关闭';

/** Notices standing at once at most; a newer one replaces the oldest. */
const NOTICES_STANDING = 3;

const LAYER_CLASS = 'frame-notice-layer';

interface Notice {
  id: number;
  from: string;
  text: string;
}

/** One page's notices and what its frames may still show; lives in its own layer of the body. */
class FrameNoticeBoard {
  private readonly gate = new FrameQuestionGate();
  private readonly layer: HTMLElement;
  private notices: Notice[] = [];
  private mutedLine = false;
  private nextId = 1;

  constructor(private readonly now: () => number) {
    // In the body from the start, so that a question of the page's own,
    // which makes everything else in the body inert, covers these too.
    this.layer = document.createElement('div');
    this.layer.className = LAYER_CLASS;
    document.body.appendChild(this.layer);
  }

  arrive(question: FrameQuestion): void {
    const from = FRAME_QUESTION_FROM[question.kind];
    if (from === undefined) return;
    const fate = this.gate.arrive(this.now());
    if (fate === 'drop') return;
    this.notices = [...this.notices, { id: this.nextId++, from, text: String(question.message) }].slice(-NOTICES_STANDING);
    if (fate === 'show-and-mute') this.mutedLine = true;
    this.show();
  }

  remove(): void {
    render(null, this.layer);
    this.layer.remove();
  }

  private close(id: number): void {
    this.notices = this.notices.filter((notice) => notice.id !== id);
    this.showKeepingFocus();
  }

  private closeMutedLine(): void {
    this.mutedLine = false;
    this.showKeepingFocus();
  }

  // A user who went to a notice's button with the keyboard and closed it
  // goes on from the next notice's button, not from the top of the page.
  private showKeepingFocus(): void {
    const hadFocus = this.layer.contains(document.activeElement);
    this.show();
    if (hadFocus) this.layer.querySelector<HTMLElement>('button')?.focus();
  }

  private show(): void {
    render(
      <FrameNotices notices={this.notices} muted={this.mutedLine} onClose={(id) => this.close(id)} onCloseMuted={() => this.closeMutedLine()} />,
      this.layer,
    );
  }
}

/**
 * Shows the questions the shell passes on from frames, for the life of the
 * page; resolves with the function that stops and takes the notices away,
 * or null in a window granted no events (it has none to show).
 */
export async function showFrameQuestions(now: () => number = () => performance.now()): Promise<Unlisten | null> {
  let board: FrameNoticeBoard | null = null;
  try {
    const stop = await listen('window:frame-question', (question) => board?.arrive(question));
    board = new FrameNoticeBoard(now);
    const shown = board;
    return () => {
      stop();
      shown.remove();
    };
  } catch {
    return null;
  }
}

/** A press on a notice's button leaves the focus where it was: in the field being typed in. */
const keepFocus = (event: MouseEvent) => event.preventDefault();

function FrameNotices({
  notices,
  muted,
  onClose,
  onCloseMuted,
}: {
  notices: Notice[];
  muted: boolean;
  onClose: (id: number) => void;
  onCloseMuted: () => void;
}) {
  return (
    <div class="frame-notices" data-testid="frame-notices">
      {notices.map((notice) => (
        <div key={notice.id} class="frame-notice" role="status" data-testid="frame-notice">
          <div class="frame-notice-body">
            <div class="frame-notice-from" data-testid="frame-notice-from">
              {notice.from}
            </div>
            <div class="frame-notice-text" data-testid="frame-notice-text">
              {notice.text}
            </div>
          </div>
          <button type="button" class="frame-notice-close" onMouseDown={keepFocus} onClick={() => onClose(notice.id)} data-testid="frame-notice-close">
            {CLOSE_TEXT}
          </button>
        </div>
      ))}
      {muted && (
        <div class="frame-notice is-muted" role="status" data-testid="frame-questions-muted">
          <div class="frame-notice-body frame-notice-muted-text" data-testid="frame-questions-muted-text">
            {FRAME_QUESTIONS_MUTED}
          </div>
          <button type="button" class="frame-notice-close" onMouseDown={keepFocus} onClick={onCloseMuted} data-testid="frame-questions-muted-close">
            {CLOSE_TEXT}
          </button>
        </div>
      )}
    </div>
  );
}

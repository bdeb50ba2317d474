// Which of a page's frame questions are shown. The shell has answered each
// one already as dismissed; all the page decides is whether a notice says
// so. A frame that asks again and again would otherwise cover the page with
// notices for as long as it lives, so a few in a short time end the showing
// for the rest of the page's life.

/** Notices shown within FRAME_NOTICE_SPAN_MS after which the page shows no more. */
export const FRAME_NOTICES_BEFORE_MUTE = 3;
export const FRAME_NOTICE_SPAN_MS = 10_000;

/**
 * What becomes of a question: shown as a notice; shown, and with it the line
 * saying no more will be; or dropped without a notice.
 */
export type FrameQuestionFate = 'show' | 'show-and-mute' | 'drop';

/** Counts one page's frame questions; one per page, kept for its life. */
export class FrameQuestionGate {
  private shownAt: number[] = [];
  private muted = false;

  /** The fate of a question that arrives at `now` (milliseconds, monotonic). */
  arrive(now: number): FrameQuestionFate {
    if (this.muted) return 'drop';
    this.shownAt = this.shownAt.filter((at) => now - at < FRAME_NOTICE_SPAN_MS);
    this.shownAt.push(now);
    if (this.shownAt.length < FRAME_NOTICES_BEFORE_MUTE) return 'show';
    this.muted = true;
    this.shownAt = [];
    return 'show-and-mute';
  }
}

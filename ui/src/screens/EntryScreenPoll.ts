// The entry screen's service-status polling: one chain of polls that only
// calls the shell while the page is visible. Hiding and showing the window
// any number of times must never leave two chains running, because the
// status command holds the shell's event-loop thread for its health checks.

export interface VisiblePollOptions {
  /** Runs one poll; the chain waits for it before scheduling the next. */
  poll: () => Promise<void>;
  periodMs: number;
  doc?: Document;
}

export class VisiblePollChain {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private readonly doc: Document;
  private readonly onVisibility = () => {
    if (this.doc.visibilityState === 'visible') void this.runNow();
  };

  constructor(private readonly options: VisiblePollOptions) {
    this.doc = options.doc ?? document;
  }

  /** Polls at once and from then on every period, until `stop`. */
  start(): void {
    this.doc.addEventListener('visibilitychange', this.onVisibility);
    void this.runNow();
  }

  stop(): void {
    this.stopped = true;
    this.cancel();
    this.doc.removeEventListener('visibilitychange', this.onVisibility);
  }

  private cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    if (this.stopped) return;
    // Scheduling replaces a poll still waiting, so there is only ever one.
    this.cancel();
    this.timer = setTimeout(() => void this.runNow(), this.options.periodMs);
  }

  private async runNow(): Promise<void> {
    if (this.stopped) return;
    this.cancel();
    if (this.doc.visibilityState === 'visible') {
      try {
        await this.options.poll();
      } catch {
        // The poll reports its own failures; the chain goes on regardless.
      }
    }
    this.schedule();
  }
}

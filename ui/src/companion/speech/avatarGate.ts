// Speech waits for the avatar so the character is on screen when the voice
// starts; the wait is bounded so a missing avatar never silences the
// assistant.

export const AVATAR_WAIT_MS = 5000;

export class AvatarGate {
  private shown = false;
  private readonly waiting = new Set<() => void>();

  /** The avatar has been shown: every waiting start goes on, later ones never wait. */
  announce(): void {
    if (this.shown) return;
    this.shown = true;
    const released = [...this.waiting];
    this.waiting.clear();
    for (const release of released) release();
  }

  /** Resolves once the avatar was shown, or after AVATAR_WAIT_MS. */
  wait(): Promise<void> {
    if (this.shown) return Promise.resolve();
    return new Promise((resolve) => {
      const release = (): void => {
        clearTimeout(timer);
        this.waiting.delete(release);
        resolve();
      };
      const timer = setTimeout(release, AVATAR_WAIT_MS);
      this.waiting.add(release);
    });
  }
}

// A read that many callers ask for and whose every answer replaces the one
// before (a list refreshed by a timer and by events). Only one runs at a
// time; requests that arrive while it runs are remembered as one, which runs
// when it ends. A burst of any size thus costs at most one more read, and
// that read still starts after the last request, so it sees what the burst
// announced.

/** Wraps `read` (which reports its own failures); the result asks for a read. */
export function serialRead(read: () => Promise<void>): () => void {
  let running = false;
  let again = false;
  const run = async (): Promise<void> => {
    running = true;
    try {
      await read();
    } catch {
      // The read reports its own failures; the next request reads again.
    }
    running = false;
    if (again) {
      again = false;
      void run();
    }
  };
  return () => {
    if (running) again = true;
    else void run();
  };
}

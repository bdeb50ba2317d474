// A read that many callers ask for and whose every answer replaces the one
// before (a list refreshed by a timer and by events). Only one runs at a
// time; requests that arrive while it runs are remembered as one, which runs
// when it ends. A burst of any size thus costs at most one more read, and
// that read still starts after the last request, so it sees what the burst
// announced.
//
// With a rest, the read that follows waits that long after the previous one
// ended (not started): a read that takes longer than the rest under load
// still leaves the page the rest to do other work, where counting from the
// start would put slow reads back to back. A request during the rest is
// remembered as one, like a request during the read; a request after it
// reads at once.

/** Asks for a read; `cancel` drops a read waiting for its turn (the one running finishes). */
export interface SerialRead {
  (): void;
  cancel(): void;
}

/** Wraps `read` (which reports its own failures); the result asks for a read. */
export function serialRead(read: () => Promise<void>, restMs = 0): SerialRead {
  // Busy from a read's start to the end of the rest after it.
  let busy = false;
  let again = false;
  let rest: ReturnType<typeof setTimeout> | undefined;
  const rested = (): void => {
    rest = undefined;
    if (again) {
      again = false;
      void run();
    } else {
      busy = false;
    }
  };
  const run = async (): Promise<void> => {
    busy = true;
    try {
      await read();
    } catch {
      // The read reports its own failures; the next request reads again.
    }
    if (restMs > 0) rest = setTimeout(rested, restMs);
    else rested();
  };
  const request = (() => {
    if (busy) again = true;
    else void run();
  }) as SerialRead;
  request.cancel = () => {
    again = false;
    if (rest !== undefined) {
      clearTimeout(rest);
      rest = undefined;
      busy = false;
    }
  };
  return request;
}

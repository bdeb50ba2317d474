import { describe, expect, it } from 'vitest';
import type { FrameLoopDeps } from './capturePreviewLogic';
import { FrameLoop, FrameRate, forwardedKey, mapClick, wheelDy } from './capturePreviewLogic';

describe('click mapping', () => {
  // A 16:9 stage of 1600 x 900 at (0, 40); a 4:3 frame fitted into it is 1200 x 900 with bands of 200 at each side.
  const full = { left: 0, top: 40, width: 1600, height: 900 };
  const boxed = { left: 200, top: 40, width: 1200, height: 900 };
  it.each([
    ['the centre', full, 800, 490, 1920, 1080, { x: 960, y: 540 }],
    ['the top-left corner', full, 0, 40, 1920, 1080, { x: 0, y: 0 }],
    ['the bottom-right corner', full, 1600, 940, 1920, 1080, { x: 1920, y: 1080 }],
    ['the centre of a letter-boxed 4:3 frame', boxed, 800, 490, 1024, 768, { x: 512, y: 384 }],
    ['a rounded point', boxed, 201, 41, 1024, 768, { x: 1, y: 1 }],
    ['the band left of the frame', boxed, 150, 490, 1024, 768, null],
    ['the band right of the frame', boxed, 1450, 490, 1024, 768, null],
    ['above the frame', full, 800, 20, 1920, 1080, null],
    ['below the frame', full, 800, 941, 1920, 1080, null],
  ])('%s', (_case, box, x, y, width, height, expected) => {
    expect(mapClick(box, x, y, width, height)).toEqual(expected);
  });
});

describe('input filters', () => {
  it.each([
    [120, -1],
    [-120, 1],
    [0, 1],
  ])('a wheel movement of %d sends dy %d', (deltaY, dy) => {
    expect(wheelDy(deltaY)).toBe(dy);
  });

  const plain = { ctrlKey: false, altKey: false, metaKey: false };
  it.each([
    [{ ...plain, key: 'Enter' }, 'Enter'],
    [{ ...plain, key: 'Shift' }, 'Shift'],
    [{ ...plain, key: 'A' }, 'A'],
    [{ ...plain, key: 'c', ctrlKey: true }, null],
    [{ ...plain, key: 'f', altKey: true }, null],
    [{ ...plain, key: 'r', metaKey: true }, null],
    [{ ...plain, key: 'Control', ctrlKey: true }, null],
    [{ ...plain, key: 'Alt', altKey: true }, null],
    [{ ...plain, key: 'Meta', metaKey: true }, null],
  ])('%j forwards %j', (event, key) => {
    expect(forwardedKey(event)).toBe(key);
  });
});

describe('frame rate', () => {
  it('shows nothing until a full second has passed, then frames per second rounded', () => {
    const rate = new FrameRate(0);
    expect([rate.frame(300), rate.frame(600), rate.frame(999)]).toEqual([null, null, null]);
    expect(rate.frame(1200)).toBe(3); // 4 frames in 1.2 s
    expect(rate.frame(1700)).toBeNull();
    expect(rate.frame(2200)).toBe(2);
  });
});

/** A frame loop over hand-driven animation frames and timers. */
function harness(answers: (() => Promise<Blob>)[]) {
  let clock = 0;
  let fetches = 0;
  let inFlight = 0;
  let maxInFlight = 0;
  let urls = 0;
  const frames: (() => void)[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const live = new Set<string>();
  const shown: string[] = [];
  const rates: number[] = [];
  const deps: FrameLoopDeps = {
    fetchFrame: async () => {
      const answer = answers[Math.min(fetches, answers.length - 1)];
      fetches += 1;
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      try {
        return await answer();
      } finally {
        inFlight -= 1;
      }
    },
    createObjectURL: () => {
      urls += 1;
      const url = `blob:${urls}`;
      live.add(url);
      return url;
    },
    revokeObjectURL: (url) => void live.delete(url),
    requestAnimationFrame: (callback) => frames.push(callback),
    cancelAnimationFrame: () => frames.splice(0),
    setTimeout: (fn, ms) => {
      timers.push({ fn, ms });
      return 0 as unknown as ReturnType<typeof setTimeout>;
    },
    clearTimeout: () => timers.splice(0),
    now: () => clock,
    showFrame: (url) => void shown.push(url),
    showRate: (fps) => void rates.push(fps),
  };
  const flush = async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  };
  return {
    loop: new FrameLoop(deps),
    live,
    frames,
    shown,
    rates,
    timers,
    get fetches() {
      return fetches;
    },
    get maxInFlight() {
      return maxInFlight;
    },
    /** Runs one waiting round: the animation frame, the pause, the fetch. */
    async next(ms: number) {
      clock += ms;
      frames.shift()?.();
      timers.shift()?.fn();
      await flush();
    },
    flush,
  };
}

const blob = () => Promise.resolve(new Blob(['png']));
const unavailable = () => Promise.reject(new Error('HTTP 503'));

describe('frame loop', () => {
  it('keeps only the shown frame alive and waits a display frame and 33 ms between rounds', async () => {
    const h = harness([blob]);
    h.loop.start();
    await h.flush();
    expect(h.fetches).toBe(1);
    expect(h.timers).toHaveLength(0); // the pause starts only with the next display frame
    await h.next(400);
    await h.next(400);
    expect(h.shown).toEqual(['blob:1', 'blob:2', 'blob:3']);
    expect([...h.live]).toEqual(['blob:3']);
    expect(h.maxInFlight).toBe(1);
    h.loop.stop();
    expect(h.live.size).toBe(0);
  });

  it('asks for the next request 33 ms after the display frame, not before', async () => {
    const h = harness([blob]);
    h.loop.start();
    await h.flush();
    h.frames.shift()?.();
    await h.flush();
    expect(h.fetches).toBe(1);
    expect(h.timers.map((t) => t.ms)).toEqual([33]);
    h.timers.shift()?.fn();
    await h.flush();
    expect(h.fetches).toBe(2);
  });

  it('keeps the last frame and rate when the daemon answers 503', async () => {
    const h = harness([blob, blob, blob, unavailable, unavailable, blob]);
    h.loop.start();
    await h.flush();
    await h.next(500);
    await h.next(600); // three frames in 1.1 s
    expect(h.rates).toEqual([3]);
    await h.next(600);
    await h.next(600);
    expect(h.shown).toEqual(['blob:1', 'blob:2', 'blob:3']);
    expect([...h.live]).toEqual(['blob:3']);
    expect(h.rates).toEqual([3]);
    await h.next(100);
    expect(h.shown.at(-1)).toBe('blob:4');
    expect([...h.live]).toEqual(['blob:4']);
  });

  it('stops between rounds and cancels the pending display frame', async () => {
    const h = harness([blob]);
    h.loop.start();
    await h.flush();
    h.loop.stop();
    await h.next(100);
    expect(h.fetches).toBe(1);
  });
});

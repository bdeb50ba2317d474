import { describe, expect, it } from 'vitest';
import type { FrameQuestionFate } from './frameQuestionGate';
import { FrameQuestionGate } from './frameQuestionGate';

describe('which frame questions a page shows', () => {
  // Arrival times in milliseconds from the page's start, and the fate of each.
  it.each<[string, number[], FrameQuestionFate[]]>([
    ['three within 10 s: the third ends the showing', [0, 400, 800], ['show', 'show', 'show-and-mute']],
    ['the third just inside the span', [0, 5000, 9999], ['show', 'show', 'show-and-mute']],
    ['the first has left the span when the third comes', [0, 5000, 10000], ['show', 'show', 'show']],
    ['a fourth counts with the two before it', [0, 5000, 10000, 14999], ['show', 'show', 'show', 'show-and-mute']],
    ['one every 6 s is shown for ever', [0, 6000, 12000, 18000, 24000], ['show', 'show', 'show', 'show', 'show']],
    ['once ended, never again, however long after', [0, 1, 2, 3, 600000], ['show', 'show', 'show-and-mute', 'drop', 'drop']],
  ])('%s', (_case, times, fates) => {
    const gate = new FrameQuestionGate();
    expect(times.map((at) => gate.arrive(at))).toEqual(fates);
  });
});

import { describe, expect, it } from 'vitest';
import type { Monitor } from '../shared/bridge/pageApi';
import {
  collapsedSize,
  dragOffsets,
  expandedGeometry,
  isPositionOnScreen,
  keepBottomEdge,
  parseStoredPosition,
} from './placement';

function monitor(x: number, y: number, width: number, height: number): Monitor {
  const position = { x, y };
  const size = { width, height };
  return { name: null, position, size, scaleFactor: 1, workArea: { position, size } };
}

describe('the size rule', () => {
  it('grows the collapsed window whenever the call error line shows', () => {
    expect(collapsedSize('')).toEqual({ width: 252, height: 308 });
    expect(collapsedSize('麦克风不可用')).toEqual({ width: 252, height: 348 });
    // A call that failed to start shows the line outside a call.
    expect(collapsedSize('后台服务未启动，请重启应用或托盘「重启服务」')).toEqual({ width: 252, height: 348 });
  });
});

describe('keepBottomEdge', () => {
  const area = { x: 0, y: 0, width: 1920, height: 1080 };
  it('keeps the bottom edge and the whole window inside the work area', () => {
    const cases: { what: string; at: [number, number, number]; to: number; area?: typeof area; placed: [number, number] }[] = [
      { what: 'default corner grows upwards', at: [1656, 756, 308], to: 348, placed: [1656, 716] },
      { what: 'and shrinks back downwards', at: [1656, 716, 348], to: 308, placed: [1656, 756] },
      { what: 'near the top it stays inside', at: [100, 10, 308], to: 348, placed: [100, 0] },
      { what: 'hanging past the right and bottom edges', at: [1800, 1000, 308], to: 348, placed: [1668, 732] },
      { what: 'left of the screen', at: [-40, 300, 308], to: 348, placed: [0, 260] },
      {
        what: 'a work area off the origin',
        at: [2000, 900, 308],
        to: 348,
        area: { x: 1920, y: 40, width: 1280, height: 984 },
        placed: [2000, 676],
      },
    ];
    for (const c of cases) {
      const [x, y, height] = c.at;
      const placed = keepBottomEdge({ x, y, width: 252, height }, c.to, c.area ?? area);
      expect([placed.x, placed.y], c.what).toEqual(c.placed);
    }
  });
});

describe('expandedGeometry', () => {
  it('takes 80 % of the work area and keeps the avatar proportions', () => {
    const cases = [
      { w: 1920, h: 1040, width: 612.5, height: 832, avatar: 565 },
      { w: 800, h: 1200, width: 640, height: 869.3, avatar: 592 },
      { w: 10, h: 10, width: 5.89, height: 8, avatar: 1 },
    ];
    for (const c of cases) {
      const g = expandedGeometry(c.w, c.h);
      expect(g.width, `${c.w}x${c.h}`).toBeCloseTo(c.width, 1);
      expect(g.height, `${c.w}x${c.h}`).toBeCloseTo(c.height, 1);
      expect(g.avatarMaxWidth, `${c.w}x${c.h}`).toBe(c.avatar);
    }
  });
});

describe('isPositionOnScreen', () => {
  const single = [monitor(0, 0, 1920, 1080)];
  it('accepts positions whose window overlaps a monitor grown by 64 px', () => {
    const cases: [number, number, Monitor[], boolean][] = [
      [-5000, 200, single, false],
      [1900, 1000, single, true],
      [1983, 100, single, true],
      [1984, 100, single, false],
      [-315, 100, single, true],
      [-316, 100, single, false],
      [100, -371, single, true],
      [100, -372, single, false],
      [2500, 100, [...single, monitor(1920, 0, 1280, 1024)], true],
      [-5000, 200, [], true],
    ];
    for (const [x, y, monitors, want] of cases) expect(isPositionOnScreen(x, y, monitors), `${x},${y}`).toBe(want);
  });

  it('uses only stored objects with two finite numbers and throws on text that is not JSON', () => {
    expect(parseStoredPosition('{"x":10,"y":-20}')).toEqual({ x: 10, y: -20 });
    for (const text of ['{"x":"10","y":1}', '{"x":1}', 'null', '[1,2]', '{"x":1e999,"y":0}', '5']) {
      expect(parseStoredPosition(text), text).toBeNull();
    }
    expect(() => parseStoredPosition('not json')).toThrow();
  });
});

describe('dragOffsets', () => {
  it('measures the pointer from the window corner in logical pixels', () => {
    expect(dragOffsets(260, 180, { x: 300, y: 150 }, 1.5)).toEqual({ offsetX: 60, offsetY: 80 });
    expect(dragOffsets(400, 300, { x: 300, y: 150 }, 1)).toEqual({ offsetX: 100, offsetY: 150 });
  });
});

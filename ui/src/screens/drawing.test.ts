import { describe, expect, it } from 'vitest';
import { drawStroke, fitCanvas } from './drawing';

function recordingContext() {
  const ops: string[] = [];
  const ctx = {
    strokeStyle: '',
    lineWidth: 0,
    lineCap: 'butt',
    lineJoin: 'miter',
    beginPath: () => ops.push('begin'),
    moveTo: (x: number, y: number) => ops.push(`M${x},${y}`),
    lineTo: (x: number, y: number) => ops.push(`L${x},${y}`),
    stroke: () => ops.push(`stroke ${ctx.strokeStyle} ${ctx.lineWidth} ${ctx.lineCap} ${ctx.lineJoin}`),
    clearRect: (x: number, y: number, w: number, h: number) => ops.push(`clear ${x},${y},${w},${h}`),
    setTransform: (a: number, _b: number, _c: number, d: number) => ops.push(`scale ${a},${d}`),
  };
  return { ctx: ctx as unknown as CanvasRenderingContext2D, ops };
}

describe('drawing', () => {
  it('strokes a polyline once in orange, and nothing for a single point', () => {
    const { ctx, ops } = recordingContext();
    drawStroke(ctx, [{ x: 1, y: 1 }]);
    expect(ops).toEqual([]);
    drawStroke(ctx, [
      { x: 1, y: 1 },
      { x: 5, y: 2 },
      { x: 9, y: 9 },
    ]);
    expect(ops).toEqual(['begin', 'M1,1', 'L5,2', 'L9,9', 'stroke #f97316 3 round round']);
  });

  it('fits the backing store to the pixel ratio and repaints every stroke at its CSS position', () => {
    const cases = [
      { width: 1920, height: 1080, ratio: 1, store: [1920, 1080] },
      { width: 1280, height: 720, ratio: 1.5, store: [1920, 1080] },
      { width: 333, height: 101, ratio: 1.25, store: [416, 126] },
      { width: 800, height: 600, ratio: 0, store: [800, 600] },
    ];
    for (const c of cases) {
      const { ctx, ops } = recordingContext();
      const canvas = { width: 0, height: 0, style: { width: '', height: '' } };
      const strokes = [
        [
          { x: 10, y: 10 },
          { x: 20, y: 20 },
        ],
      ];
      const current = [
        { x: 1, y: 2 },
        { x: 3, y: 4 },
      ];
      fitCanvas(canvas, ctx, c, strokes, current);
      expect([canvas.width, canvas.height], JSON.stringify(c)).toEqual(c.store);
      expect(canvas.style, JSON.stringify(c)).toEqual({ width: `${c.width}px`, height: `${c.height}px` });
      const scale = c.ratio > 0 ? c.ratio : 1;
      expect(ops, JSON.stringify(c)).toEqual([
        `scale ${scale},${scale}`,
        `clear 0,0,${c.width},${c.height}`,
        'begin',
        'M10,10',
        'L20,20',
        'stroke #f97316 3 round round',
        'begin',
        'M1,2',
        'L3,4',
        'stroke #f97316 3 round round',
      ]);
    }
  });
});

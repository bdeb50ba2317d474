// The strokes of the draw overlay and how they are painted: orange, 3 CSS
// pixels wide, round ends, on a backing store that follows the device pixel
// ratio so lines stay sharp.

export interface Point {
  x: number;
  y: number;
}

export type Stroke = Point[];

export const STROKE_COLOR = '#f97316';
export const STROKE_WIDTH = 3;

type Context = Pick<
  CanvasRenderingContext2D,
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'stroke'
  | 'clearRect'
  | 'setTransform'
  | 'strokeStyle'
  | 'lineWidth'
  | 'lineCap'
  | 'lineJoin'
>;

function applyStyle(ctx: Context): void {
  ctx.strokeStyle = STROKE_COLOR;
  ctx.lineWidth = STROKE_WIDTH;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
}

/** One polyline, stroked once; nothing for fewer than two points. */
export function drawStroke(ctx: Context, points: readonly Point[]): void {
  const [first, ...rest] = points;
  if (first === undefined || rest.length === 0) return;
  applyStyle(ctx);
  ctx.beginPath();
  ctx.moveTo(first.x, first.y);
  for (const point of rest) ctx.lineTo(point.x, point.y);
  ctx.stroke();
}

/** The newest segment of the stroke being drawn, painted at once. */
export function drawSegment(ctx: Context, from: Point, to: Point): void {
  drawStroke(ctx, [from, to]);
}

export interface CanvasLike {
  width: number;
  height: number;
  style: { width: string; height: string };
}

/** Sizes the canvas to the window and repaints every stroke at the same CSS-pixel positions. */
export function fitCanvas(
  canvas: CanvasLike,
  ctx: Context | null,
  size: { width: number; height: number; ratio: number },
  strokes: readonly Stroke[],
  current: Stroke,
): void {
  const ratio = size.ratio > 0 ? size.ratio : 1;
  canvas.width = Math.floor(size.width * ratio);
  canvas.height = Math.floor(size.height * ratio);
  canvas.style.width = `${size.width}px`;
  canvas.style.height = `${size.height}px`;
  if (ctx === null) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  repaint(ctx, size, strokes, current);
}

export function repaint(
  ctx: Context,
  size: { width: number; height: number },
  strokes: readonly Stroke[],
  current: Stroke,
): void {
  ctx.clearRect(0, 0, size.width, size.height);
  for (const stroke of strokes) drawStroke(ctx, stroke);
  if (current.length >= 2) drawStroke(ctx, current);
}

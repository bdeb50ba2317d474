// The transparent overlay on which the user draws over the screen. Strokes
// live in memory only, for display, until the eraser clears them; hiding
// the window keeps them.

import type { JSX } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { invoke, useEvent } from '../shared/bridge/client';
import type { Point, Stroke } from './drawing';
import { drawSegment, fitCanvas, repaint } from './drawing';
import './DrawOverlay.css';

function windowSize() {
  return { width: window.innerWidth, height: window.innerHeight, ratio: window.devicePixelRatio || 1 };
}

export function DrawOverlay() {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const strokes = useRef<Stroke[]>([]);
  const current = useRef<Stroke>([]);
  const drawing = useRef(false);

  const context = (): CanvasRenderingContext2D | null => canvasRef.current?.getContext('2d') ?? null;

  useEffect(() => {
    const html = document.documentElement;
    const body = document.body;
    html.classList.add('draw-overlay-html');
    body.classList.add('draw-overlay-root');
    for (const element of [html, body, document.getElementById('root')]) {
      if (element !== null) element.style.background = 'transparent';
    }
    const fit = (): void => {
      const canvas = canvasRef.current;
      if (canvas !== null) fitCanvas(canvas, context(), windowSize(), strokes.current, current.current);
    };
    fit();
    const onKey = (event: KeyboardEvent): void => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      invoke('companion_draw_hide').catch(() => {});
    };
    window.addEventListener('resize', fit);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('resize', fit);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  useEvent('companion-draw-clear', () => {
    strokes.current = [];
    current.current = [];
    drawing.current = false;
    const ctx = context();
    if (ctx !== null) repaint(ctx, windowSize(), strokes.current, current.current);
  });

  const pointOf = (event: PointerEvent): Point => {
    const rect = canvasRef.current?.getBoundingClientRect();
    return { x: event.clientX - (rect?.left ?? 0), y: event.clientY - (rect?.top ?? 0) };
  };

  const onPointerDown = (event: JSX.TargetedPointerEvent<HTMLCanvasElement>): void => {
    if (event.button !== 0) return;
    event.preventDefault();
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // Without the capture a release outside the window ends the stroke late.
    }
    drawing.current = true;
    current.current = [pointOf(event)];
  };

  const onPointerMove = (event: JSX.TargetedPointerEvent<HTMLCanvasElement>): void => {
    if (!drawing.current) return;
    event.preventDefault();
    const point = pointOf(event);
    const previous = current.current[current.current.length - 1];
    current.current.push(point);
    const ctx = context();
    if (ctx !== null && previous !== undefined) drawSegment(ctx, previous, point);
  };

  const onPointerEnd = (event: JSX.TargetedPointerEvent<HTMLCanvasElement>): void => {
    if (!drawing.current) return;
    drawing.current = false;
    if (current.current.length > 1) strokes.current.push([...current.current]);
    current.current = [];
    try {
      event.currentTarget.releasePointerCapture(event.pointerId);
    } catch {
      // Already released.
    }
  };

  return (
    <canvas
      ref={canvasRef}
      class="draw-overlay-canvas"
      aria-label="屏幕标注画板"
      data-testid="draw-overlay"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
    />
  );
}

import { ScreenPlaceholder } from '../shared/ScreenPlaceholder';

export function DrawOverlay() {
  return <ScreenPlaceholder name="draw-overlay" />;
}

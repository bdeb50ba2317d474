import { ScreenPlaceholder } from '../shared/ScreenPlaceholder';

export function CapturePreview() {
  return <ScreenPlaceholder name="capture-preview" />;
}

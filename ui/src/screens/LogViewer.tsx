import { ScreenPlaceholder } from '../shared/ScreenPlaceholder';

export function LogViewer() {
  return <ScreenPlaceholder name="log-viewer" />;
}

import { ScreenPlaceholder } from '../shared/ScreenPlaceholder';

export function SettingsWindow() {
  return <ScreenPlaceholder name="settings" />;
}

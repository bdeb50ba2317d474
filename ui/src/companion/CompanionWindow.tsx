import { ScreenPlaceholder } from '../shared/ScreenPlaceholder';

export function CompanionWindow() {
  return <ScreenPlaceholder name="companion" />;
}

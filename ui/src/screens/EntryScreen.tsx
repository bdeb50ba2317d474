import { ScreenPlaceholder } from '../shared/ScreenPlaceholder';

export function EntryScreen() {
  return <ScreenPlaceholder name="entry" />;
}

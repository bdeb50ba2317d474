import { ScreenPlaceholder } from '../shared/ScreenPlaceholder';

export function TaskToast() {
  return <ScreenPlaceholder name="task-toast" />;
}

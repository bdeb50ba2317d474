import type { ComponentType } from 'preact';
import { render } from 'preact';
import { CompanionWindow } from '../companion/CompanionWindow';
import { SettingsWindow } from '../settings/SettingsWindow';
import { CapturePreview } from '../screens/CapturePreview';
import { DrawOverlay } from '../screens/DrawOverlay';
import { EntryScreen } from '../screens/EntryScreen';
import { LogViewer } from '../screens/LogViewer';
import { TaskToast } from '../screens/TaskToast';
import { windowLabel } from '../shared/bridge/client';
import { showFrameQuestions } from '../shared/frameNotices';
import type { ScreenId } from './routing';
import { applyDocumentLook, documentLookForLabel, screenForLabel } from './routing';

const SCREENS: Record<ScreenId, ComponentType> = {
  'task-toast': TaskToast,
  companion: CompanionWindow,
  'draw-overlay': DrawOverlay,
  entry: EntryScreen,
  'log-viewer': LogViewer,
  'capture-preview': CapturePreview,
  settings: SettingsWindow,
};

/**
 * Renders the screen of the window showing this page, once for the life of
 * the page. Outside a window of the program (no label) nothing is rendered.
 * Answers the screen chosen, or null.
 */
export function mountWindowScreen(doc: Document = document): ScreenId | null {
  const label = windowLabel();
  if (label === null) return null;
  applyDocumentLook(documentLookForLabel(label), doc);
  const screen = screenForLabel(label);
  const root = doc.getElementById('root');
  if (root === null) return null;
  const Screen = SCREENS[screen];
  render(<Screen />, root);
  // A question of a frame or injected script is shown here whatever the screen.
  void showFrameQuestions();
  return screen;
}

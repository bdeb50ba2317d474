// Which screen a window shows, and how its document must look, decided by
// the window's label alone (never by the URL).

export type ScreenId =
  | 'task-toast'
  | 'companion'
  | 'draw-overlay'
  | 'entry'
  | 'log-viewer'
  | 'capture-preview'
  | 'settings';

const TASK_TOAST_PREFIX = 'task-toast-';

/** Exact, case-sensitive tests in a fixed order; every label the page does not know shows the settings. */
export function screenForLabel(label: string): ScreenId {
  if (label.startsWith(TASK_TOAST_PREFIX)) return 'task-toast';
  switch (label) {
    case 'companion':
      return 'companion';
    case 'draw-overlay':
      return 'draw-overlay';
    case 'entry':
      return 'entry';
    case 'log-viewer':
      return 'log-viewer';
    case 'capture-preview':
      return 'capture-preview';
    default:
      return 'settings';
  }
}

export interface DocumentLook {
  /** The html and body get a transparent inline background. */
  transparent: boolean;
  htmlClass: string | null;
  bodyClass: string | null;
}

const OPAQUE: DocumentLook = { transparent: false, htmlClass: null, bodyClass: null };

/** The windows that float over the desktop need a see-through document; the others paint their own backgrounds. */
export function documentLookForLabel(label: string): DocumentLook {
  if (label === 'companion') return { transparent: true, htmlClass: 'companion-html', bodyClass: null };
  if (label === 'draw-overlay') {
    return { transparent: true, htmlClass: 'draw-overlay-html', bodyClass: 'draw-overlay-root' };
  }
  if (label.startsWith(TASK_TOAST_PREFIX)) {
    return { transparent: true, htmlClass: 'task-toast-html', bodyClass: 'task-toast-root' };
  }
  return OPAQUE;
}

export function applyDocumentLook(look: DocumentLook, doc: Document): void {
  if (!look.transparent) return;
  doc.documentElement.style.background = 'transparent';
  doc.body.style.background = 'transparent';
  if (look.htmlClass !== null) doc.documentElement.classList.add(look.htmlClass);
  if (look.bodyClass !== null) doc.body.classList.add(look.bodyClass);
}

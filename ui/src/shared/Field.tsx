// One labelled form field: the label's text above the control it names.
// Clicking the text focuses the control, since both sit in one label element.

import type { ComponentChildren } from 'preact';
import './Field.css';

export function Field({ label, class: extra, children }: { label: string; class?: string; children: ComponentChildren }) {
  return (
    <label class={extra !== undefined && extra !== '' ? `field ${extra}` : 'field'}>
      <span class="field-label">{label}</span>
      {children}
    </label>
  );
}

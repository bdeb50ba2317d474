// A row of tab buttons: the settings screen's tab bar, the IM platforms and
// the WebUI plug-in sub-tabs. The selected button carries `active`.

import type { ComponentChildren } from 'preact';

export interface TabItem<Id extends string> {
  id: Id;
  content: ComponentChildren;
}

export function TabList<Id extends string>({
  items,
  selected,
  onSelect,
  listClass,
  tabClass,
  label,
  testIdPrefix,
}: {
  items: readonly TabItem<Id>[];
  selected: Id;
  onSelect: (id: Id) => void;
  listClass: string;
  tabClass: string;
  label?: string;
  testIdPrefix: string;
}) {
  return (
    <div class={listClass} role="tablist" aria-label={label}>
      {items.map((item) => (
        <button
          type="button"
          role="tab"
          key={item.id}
          aria-selected={selected === item.id}
          class={`${tabClass}${selected === item.id ? ' active' : ''}`}
          data-testid={`${testIdPrefix}${item.id}`}
          onClick={() => onSelect(item.id)}
        >
          {item.content}
        </button>
      ))}
    </div>
  );
}

// The line icons of the settings cards' titles.

import type { ComponentChildren, JSX } from 'preact';

const PATHS: Record<string, JSX.Element> = {
  zap: <path d="M13 2 4 14h7l-1 8 9-12h-7l1-8z" />,
  terminal: (
    <>
      <path d="m4 17 6-6-6-6" />
      <path d="M12 19h8" />
    </>
  ),
  play: (
    <>
      <circle cx="12" cy="12" r="10" />
      <path d="m10 8 6 4-6 4V8z" />
    </>
  ),
  layers: (
    <>
      <path d="m12 2 10 5-10 5L2 7l10-5z" />
      <path d="m2 12 10 5 10-5" />
      <path d="m2 17 10 5 10-5" />
    </>
  ),
  monitor: (
    <>
      <rect x="2" y="3" width="20" height="14" rx="2" />
      <path d="M8 21h8" />
      <path d="M12 17v4" />
    </>
  ),
  activity: <path d="M22 12h-4l-3 9L9 3l-3 9H2" />,
  message: <path d="M21 11.5a8.4 8.4 0 0 1-9 8.4 8.9 8.9 0 0 1-3.9-.9L3 20.5l1.5-4.6A8 8 0 0 1 3 11.5a8.5 8.5 0 0 1 9-8.5 8.5 8.5 0 0 1 9 8.5z" />,
};

/** A 17 px card-title icon; an unknown name draws nothing. */
export function SettingsIcon({ name }: { name: string }) {
  const drawing = PATHS[name];
  if (drawing === undefined) return null;
  return (
    <svg
      class="settings-icon"
      width="17"
      height="17"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.7"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      data-icon={name}
    >
      {drawing}
    </svg>
  );
}

/** A card title: the icon in its tile, then the heading. */
export function CardTitle({ icon, children }: { icon: string; children: ComponentChildren }) {
  return (
    <div class="settings-card-title">
      <span class="settings-card-icon">
        <SettingsIcon name={icon} />
      </span>
      <h2>{children}</h2>
    </div>
  );
}

// The settings screen's frame: the selected tab, the error line and the
// timer. The timed reload asks each tab in the reload, in order, to load its
// records again; the tabs loaded only at mount are asked once. What the tabs
// hold, and when an unsaved edit keeps a reload from overwriting it, is
// their own models' business.

import { Store } from '../shared/store';
import { ErrorLine } from './errorLine';
import type { TabModel } from './tabModel';

export const SETTINGS_TABS = ['api', 'im', 'webui', 'mkflow'] as const;
export type SettingsTabId = (typeof SETTINGS_TABS)[number];

export const RELOAD_INTERVAL_MS = 5000;

export interface SettingsFrameTabs {
  /** Reloaded at mount and every RELOAD_INTERVAL_MS, one after another; a rejection ends that reload. */
  timed: readonly TabModel[];
  /** Loaded once at mount, beside the first reload. */
  atMount: readonly TabModel[];
}

export class SettingsFrame {
  readonly state = new Store<{ tab: SettingsTabId }>({ tab: 'api' });
  private reloadsRunning = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly tabs: SettingsFrameTabs = { timed: [], atMount: [] };

  constructor(readonly errorLine: ErrorLine = new ErrorLine()) {}

  /** Names the tab models; the composition root calls it once, before the mount. */
  attach(tabs: SettingsFrameTabs): void {
    this.tabs.timed = tabs.timed;
    this.tabs.atMount = tabs.atMount;
  }

  get tab(): SettingsTabId {
    return this.state.get().tab;
  }

  selectTab(tab: SettingsTabId): void {
    if (this.tab !== tab) this.state.set({ tab });
  }

  /** Whether a reload is under way (timed reloads wait for the next tick then). */
  isReloading(): boolean {
    return this.reloadsRunning > 0;
  }

  /** Reloads the timed tabs in order; rejects (having loaded nothing more) when one of them rejects. */
  async reloadSettings(): Promise<void> {
    this.reloadsRunning += 1;
    try {
      for (const tab of this.tabs.timed) await tab.reload();
    } finally {
      this.reloadsRunning -= 1;
    }
  }

  /** The timed reload: skipped while an earlier reload still runs. */
  private tick(): void {
    if (this.isReloading()) return;
    this.reloadSettings().catch(() => undefined);
  }

  /** What the screen does when it appears; returns what it does when it goes away. */
  mount(): () => void {
    this.reloadSettings().catch(() => undefined);
    for (const tab of this.tabs.atMount) tab.reload().catch(() => undefined);
    this.timer = setInterval(() => this.tick(), RELOAD_INTERVAL_MS);
    return () => {
      if (this.timer !== null) clearInterval(this.timer);
      this.timer = null;
    };
  }
}

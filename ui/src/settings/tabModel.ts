// What the settings frame knows of a tab: one way to load what the tab shows
// from the stored records. Each tab's model owns its forms, their loaders and
// their unsaved-edit marks behind it.

export interface TabModel {
  /** Loads the tab's records; rejects when the frame's reload must stop here. */
  reload(): Promise<void>;
}

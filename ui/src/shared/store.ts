// A small observable value: a record replaced field by field, listeners told
// at once, and a hook that redraws a component on every change. Screens keep
// state here when it must outlive the components that show it (the settings
// tabs come and go with the tab bar while their forms stay).

import { useLayoutEffect, useState } from 'preact/hooks';

export class Store<T extends object> {
  private value: T;
  private readonly listeners = new Set<() => void>();

  constructor(initial: T) {
    this.value = initial;
  }

  get(): T {
    return this.value;
  }

  /** Replaces the named fields; listeners hear of it at once. */
  set(patch: Partial<T> | ((current: T) => Partial<T>)): void {
    const fields = typeof patch === 'function' ? patch(this.value) : patch;
    this.value = { ...this.value, ...fields };
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

/** The store's current value, re-rendering the component whenever it changes. */
export function useStore<T extends object>(store: Store<T>): T {
  const [, setTick] = useState(0);
  // Subscribed at commit, so no change between the render and a later effect is missed.
  useLayoutEffect(() => store.subscribe(() => setTick((tick) => tick + 1)), [store]);
  return store.get();
}

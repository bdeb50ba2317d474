// A small observable value: a record replaced field by field, listeners told
// at once, and a hook that redraws a component on every change. Screens keep
// state here when it must outlive the components that show it (the settings
// tabs come and go with the tab bar while their forms stay), and controllers
// keep theirs here so that tests can drive them without rendering.

import { useLayoutEffect, useRef, useState } from 'preact/hooks';

/**
 * The reading side of a store: what a component or a watcher needs. Classes
 * that guard their own writes (nothing changes after dispose, say) keep their
 * `Store` private and offer this side only.
 */
export interface ReadableStore<T> {
  get(): T;
  /** Calls `listener` with the current value after every change; answers the way to stop. */
  subscribe(listener: (value: T) => void): () => void;
}

export class Store<T extends object> implements ReadableStore<T> {
  private value: T;
  private readonly listeners = new Set<(value: T) => void>();

  constructor(initial: T) {
    this.value = initial;
  }

  get(): T {
    return this.value;
  }

  /** Replaces the named fields; listeners hear of it at once, in the order they subscribed. */
  set(patch: Partial<T> | ((current: T) => Partial<T>)): void {
    const fields = typeof patch === 'function' ? patch(this.value) : patch;
    this.value = { ...this.value, ...fields };
    // Each listener is handed the value as it is when its turn comes, so one
    // that sets the store in turn leaves no later listener with an old value.
    for (const listener of [...this.listeners]) listener(this.value);
  }

  subscribe(listener: (value: T) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Forgets every listener: the owner goes away and nobody hears of later changes. */
  clearListeners(): void {
    this.listeners.clear();
  }
}

/**
 * The store's current value, re-rendering the component whenever it changes,
 * save for changes that `quiet(before, after)` calls quiet: a screen leaves a
 * field that changes with every key press to the small parts that show it.
 */
export function useStore<T>(store: ReadableStore<T>, quiet?: (before: T, after: T) => boolean): T {
  const [, setTick] = useState(0);
  const value = store.get();
  const seen = useRef(value);
  seen.current = value;
  const quietRef = useRef(quiet);
  quietRef.current = quiet;
  // Subscribed at commit, so no change between the render and a later effect is missed.
  useLayoutEffect(() => {
    const stop = store.subscribe((next) => {
      const before = seen.current;
      seen.current = next;
      if (quietRef.current?.(before, next) === true) return;
      setTick((tick) => tick + 1);
    });
    // A change made after this render but before the commit (another
    // component's render or layout effect) has already been told to nobody.
    if (store.get() !== value) setTick((tick) => tick + 1);
    return stop;
  }, [store]);
  return value;
}

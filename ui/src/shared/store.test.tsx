import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Store, useStore } from './store';

interface Counter {
  n: number;
  label: string;
}

describe('Store', () => {
  it('merges each change into the value and tells every listener at once, in the order they subscribed', () => {
    const store = new Store<Counter>({ n: 0, label: 'a' });
    const heard: string[] = [];
    store.subscribe((value) => heard.push(`first ${value.n}${value.label}`));
    store.subscribe((value) => heard.push(`second ${value.n}${value.label}`));
    store.set({ n: 1 });
    expect(heard).toEqual(['first 1a', 'second 1a']);
    store.set((current) => ({ n: current.n + 1, label: 'b' }));
    expect(store.get()).toEqual({ n: 2, label: 'b' });
    expect(heard.slice(2)).toEqual(['first 2b', 'second 2b']);
  });

  it('hands each listener the value of its turn, so a listener that sets the store leaves no one behind', () => {
    const store = new Store<Counter>({ n: 0, label: '' });
    store.subscribe((value) => {
      if (value.n === 1) store.set({ n: 2 });
    });
    const seen: number[] = [];
    store.subscribe((value) => seen.push(value.n));
    store.set({ n: 1 });
    expect(store.get().n).toBe(2);
    expect(seen[seen.length - 1]).toBe(2);
  });

  it('tells of a change the listeners subscribed when it was made, whatever they do meanwhile', () => {
    const store = new Store<Counter>({ n: 0, label: '' });
    const heard: string[] = [];
    let stopSecond = () => {};
    store.subscribe(() => {
      heard.push('first');
      stopSecond();
      store.subscribe(() => heard.push('late'));
    });
    stopSecond = store.subscribe(() => heard.push('second'));
    store.set({ n: 1 });
    expect(heard).toEqual(['first', 'second']);
    heard.length = 0;
    store.set({ n: 2 });
    // The second is gone; the first subscribes one more late listener each time.
    expect(heard).toEqual(['first', 'late']);
  });

  it('stops telling a listener once it unsubscribes, and nobody after clearListeners', () => {
    const store = new Store<Counter>({ n: 0, label: '' });
    const heard: number[] = [];
    const stop = store.subscribe((value) => heard.push(value.n));
    const kept: number[] = [];
    store.subscribe((value) => kept.push(value.n));
    store.set({ n: 1 });
    stop();
    store.set({ n: 2 });
    expect(heard).toEqual([1]);
    expect(kept).toEqual([1, 2]);
    store.clearListeners();
    store.set({ n: 3 });
    expect(kept).toEqual([1, 2]);
    expect(store.get().n).toBe(3);
    stop();
  });
});

describe('useStore', () => {
  let root: HTMLElement;

  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
    root = document.getElementById('root') as HTMLElement;
  });

  afterEach(() => {
    act(() => render(null, root));
  });

  function Reader({ store }: { store: Store<Counter> }) {
    const { n, label } = useStore(store);
    return <span data-testid="reader">{`${label}${n}`}</span>;
  }
  const shown = () => root.querySelector('[data-testid="reader"]')?.textContent;

  it('shows the current value and redraws on every change until it is gone', () => {
    const store = new Store<Counter>({ n: 0, label: 'n=' });
    act(() => render(<Reader store={store} />, root));
    expect(shown()).toBe('n=0');
    act(() => store.set({ n: 1 }));
    expect(shown()).toBe('n=1');
    act(() => store.set({ label: '#' }));
    expect(shown()).toBe('#1');
    act(() => render(null, root));
    const after: number[] = [];
    store.subscribe((value) => after.push(value.n));
    act(() => store.set({ n: 5 }));
    expect(after).toEqual([5]);
    expect(root.textContent).toBe('');
  });

  it('skips the changes its caller calls quiet, and shows their value with the next change it redraws for', () => {
    const store = new Store<Counter>({ n: 0, label: 'n=' });
    let renders = 0;
    function QuietLabel() {
      renders += 1;
      const { n, label } = useStore(store, (before, after) => before.label !== after.label && before.n === after.n);
      return <span data-testid="reader">{`${label}${n}`}</span>;
    }
    act(() => render(<QuietLabel />, root));
    const first = renders;
    act(() => store.set({ label: '#' }));
    act(() => store.set({ label: '*' }));
    expect(renders).toBe(first);
    expect(shown()).toBe('n=0');
    // A change of both fields is not quiet; nor is a patch that changes nothing.
    act(() => store.set({ n: 1, label: '+' }));
    expect(shown()).toBe('+1');
    const loud = renders;
    act(() => store.set({}));
    expect(renders).toBe(loud + 1);
    act(() => store.set({ label: '-' }));
    act(() => store.set({ n: 2 }));
    expect(shown()).toBe('-2');
  });

  it('catches a change made after its render and before it subscribed', () => {
    const store = new Store<Counter>({ n: 0, label: '' });
    let changed = false;
    // Rendered after the reader: its change comes before the reader's commit.
    function Writer() {
      if (!changed) {
        changed = true;
        store.set({ n: 7 });
      }
      return null;
    }
    act(() =>
      render(
        <>
          <Reader store={store} />
          <Writer />
        </>,
        root,
      ),
    );
    expect(shown()).toBe('7');
  });
});

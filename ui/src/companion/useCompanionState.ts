import { useEffect, useState } from 'preact/hooks';
import type { CompanionState, CompanionStore } from './companionStore';

/** Re-renders the component on every change of the store; answers the current state. */
export function useCompanionState(store: CompanionStore): CompanionState {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(setState);
  }, [store]);
  return state;
}

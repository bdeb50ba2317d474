import { useEffect, useRef } from 'preact/hooks';
import { NativeStt, type NativeSttCallbacks } from './nativeStt';

export interface NativeSttInputs extends NativeSttCallbacks {
  recognitionAllowed: boolean;
  holding: boolean;
}

/** Recognition by the shell, following `recognitionAllowed` and `holding`. */
export function useNativeStt({ recognitionAllowed, holding, ...callbacks }: NativeSttInputs): void {
  const latest = useRef(callbacks);
  latest.current = callbacks;
  const stt = useRef<NativeStt | null>(null);
  if (stt.current === null) {
    stt.current = new NativeStt({
      onFinal: (text) => latest.current.onFinal(text),
      onError: (text) => latest.current.onError(text),
      onListeningChange: (listening) => latest.current.onListeningChange(listening),
    });
  }
  useEffect(() => () => stt.current?.dispose(), []);
  useEffect(() => {
    stt.current?.update(recognitionAllowed, holding);
  }, [recognitionAllowed, holding]);
}

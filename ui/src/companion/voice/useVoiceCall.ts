// The voice call as a hook for the companion screen: one VoiceCall for the
// screen's lifetime, its state as component state, recognition by the shell
// and the voice events listened to while the screen is shown.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { useEvent } from '../../shared/bridge/client';
import type { SpeechQueue } from '../speech/useSpeechQueue';
import { useNativeStt } from './useNativeStt';
import { VoiceCall, type TurnHost, type VoiceCallState } from './voiceCall';

export interface VoiceCallHook extends VoiceCallState {
  call: VoiceCall;
  recognitionAllowed: boolean;
}

export interface VoiceCallInputs {
  host: TurnHost;
  speech: SpeechQueue;
  /** The companion's mode, so recognition follows it. */
  mode: string;
  /** A final utterance that arrives after the call ended is a typed task of the screen. */
  onFinalOutsideCall?: (text: string) => void;
}

export function useVoiceCall({ host, speech, mode, onFinalOutsideCall }: VoiceCallInputs): VoiceCallHook {
  const call = useMemo(() => new VoiceCall(host, speech.output), []);
  const [state, setState] = useState<VoiceCallState>(call.current);

  useEffect(() => {
    const stop = call.subscribe(setState);
    return () => {
      stop();
      call.dispose();
    };
  }, [call]);

  const recognitionAllowed =
    state.callActive && mode !== 'waiting' && mode !== 'executing' && !speech.speaking;

  useNativeStt({
    recognitionAllowed,
    holding: state.holding,
    onFinal: (text) => {
      if (call.current.callActive) void call.sendUtterance(text);
      else onFinalOutsideCall?.(text);
    },
    onError: (text) => call.showRecognitionError(text),
    onListeningChange: (listening) => call.setListening(listening),
  });

  useEvent('companion-voice-utterance-accepted', (payload) => call.onUtteranceAccepted(payload));
  useEvent('companion-voice-turn-done', (payload) => call.onTurnDone(payload));
  useEvent('companion-chat-done', (payload) => call.onTurnDone(payload));
  useEvent('companion-voice-speak', () => call.onDaemonSpeech());
  useEvent('companion-voice-tts-start', () => call.onDaemonSpeech());

  return { call, recognitionAllowed, ...state };
}

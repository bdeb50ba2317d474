// The companion screen's speech output as a hook: one SpeechOutput for the
// screen's lifetime, its state as component state, and the daemon's speech
// events listened to while the screen is shown.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { useEvent } from '../../shared/bridge/client';
import { SpeechOutput, type SpeechState } from './speechOutput';

export interface SpeechQueue extends SpeechState {
  output: SpeechOutput;
}

export function useSpeechQueue(create: () => SpeechOutput = () => new SpeechOutput()): SpeechQueue {
  const output = useMemo(create, []);
  const [state, setState] = useState<SpeechState>(output.current);

  useEffect(() => {
    const stop = output.subscribe(setState);
    return () => {
      stop();
      output.dispose();
    };
  }, [output]);

  useEvent('companion-voice-speak', (payload) => {
    output.enqueueSpeak(payload.text ?? '', {
      speakId: payload.speak_id ?? '',
      utteranceId: payload.utterance_id ?? '',
      interrupt: payload.interrupt === true,
      sequence: 'speaking',
    });
  });
  useEvent('companion-voice-tts-start', () => {
    void output.daemonSpeechStarted();
  });
  useEvent('companion-voice-tts-end', () => output.daemonSpeechEnded());

  return { output, speaking: state.speaking, speechSequence: state.speechSequence };
}

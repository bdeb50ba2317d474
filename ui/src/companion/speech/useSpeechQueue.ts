// The companion screen's speech output as a hook: the screen's SpeechOutput
// follows the daemon's speech events while the screen is shown, and the
// screen redraws on every change of its state. Leaving the screen stops the
// speech.

import { useEffect } from 'preact/hooks';
import { useEvent } from '../../shared/bridge/client';
import { useStore } from '../../shared/store';
import type { SpeechOutput, SpeechState } from './speechOutput';

export function useSpeechQueue(output: SpeechOutput): SpeechState {
  const state = useStore(output);

  useEffect(() => () => output.dispose(), [output]);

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

  return state;
}

// Where the voice call, the speech output and the avatar plug into the
// companion screen. Each part gets the companion store: the call's state and
// the speech state live there, and a turn moves the store's task machine.

import { useEffect } from 'preact/hooks';
import { useEvent } from '../shared/bridge/client';
import { useStore } from '../shared/store';
import { type CompanionState, type CompanionStore, onlyTextChanged } from './companionStore';
import type { DisplayMode } from './modes';
import { isBusy } from './modes';
import { SpeechOutput, type SpeechSequence } from './speech/speechOutput';
import { VideoAvatar } from './speech/VideoAvatar';
import { useSpeechQueue } from './speech/useSpeechQueue';
import { PhoneButton as CallButton } from './voice/PhoneButton';
import { PushToTalkButton as TalkButton } from './voice/PushToTalkButton';
import { useNativeStt } from './voice/useNativeStt';
import { VoiceCall, type TurnHost, type VoiceCallState } from './voice/voiceCall';

interface VoiceParts {
  speech: SpeechOutput;
  call: VoiceCall;
}

// One set of voice parts per companion store, shared by the seams below.
const partsByStore = new WeakMap<CompanionStore, VoiceParts>();

function turnHost(store: CompanionStore): TurnHost {
  return {
    agentMode: () => store.state.agentMode,
    mode: () => store.state.mode,
    setMode: (mode) => store.update({ mode }),
    setTaskHint: (taskHint) => store.update({ taskHint }),
    taskInFlight: () => store.state.taskInFlight,
    setTaskInFlight: (taskInFlight) => store.update({ taskInFlight }),
    pendingUtteranceId: () => store.state.pendingUtteranceId ?? '',
    setPendingUtteranceId: (id) => store.update({ pendingUtteranceId: id === '' ? null : id }),
    turnAnswered: () => store.state.turnAnswered,
    setTurnAnswered: (turnAnswered) => store.update({ turnAnswered }),
    cancelCompletedTimer: () => store.cancelCompletedTimer(),
    setSocketAckTimer: (timer) => store.setSocketAckTimer(timer),
    cancelSocketAckTimer: () => store.cancelSocketAckTimer(),
    finishTask: (ok) => store.finishTask(ok),
    completeTurn: (ok, id) => store.completeTurn(ok, id ?? ''),
  };
}

function callState(state: CompanionState): VoiceCallState {
  return { callActive: state.callActive, holding: state.holding, listening: state.listening, callError: state.callError };
}

function partsFor(store: CompanionStore): VoiceParts {
  let parts = partsByStore.get(store);
  if (parts === undefined) {
    const speech = new SpeechOutput();
    const call = new VoiceCall(turnHost(store), speech, {
      get: () => callState(store.state),
      set: (change) => store.update(change),
    });
    parts = { speech, call };
    partsByStore.set(store, parts);
  }
  return parts;
}

/** Starts the voice parts' listeners and timers for as long as the companion is shown. */
export function useVoice(store: CompanionStore): void {
  const { speech, call } = partsFor(store);
  const state = useStore(store, onlyTextChanged);
  const { speaking, speechSequence } = useSpeechQueue(speech);

  useEffect(() => {
    store.update({ speaking, speechSequence });
  }, [store, speaking, speechSequence]);

  useEffect(() => {
    store.setUtteranceSender((text, imagePaths) => void call.sendUtterance(text, imagePaths));
    return () => {
      store.setUtteranceSender(null);
      call.dispose();
      partsByStore.delete(store);
    };
  }, [store]);

  useNativeStt({
    recognitionAllowed: state.callActive && !isBusy(state.mode) && !state.speaking,
    holding: state.holding,
    onFinal: (text) => {
      if (store.state.callActive) void call.sendUtterance(text);
      else void store.sendTypedTask(text, [], [], true);
    },
    onError: (text) => call.showRecognitionError(text),
    onListeningChange: (listening) => call.setListening(listening),
  });

  // The speech itself is the speech queue's; here only their effect on a turn in flight.
  useEvent('companion-voice-speak', () => call.onDaemonSpeech());
  useEvent('companion-voice-tts-start', () => call.onDaemonSpeech());
  useEvent('companion-voice-utterance-accepted', (payload) => call.onUtteranceAccepted(payload));
  useEvent('companion-voice-turn-done', (payload) => call.onTurnDone(payload));
  // `companion-chat-done` ends a voice turn through the store's own listener.
}

export function PhoneButton({ store }: { store: CompanionStore }) {
  const state = useStore(store);
  return <CallButton callActive={state.callActive} onClick={() => void partsFor(store).call.toggleCall()} />;
}

/** The talk button; shown only while a call is on. */
export function PushToTalkButton({ store }: { store: CompanionStore }) {
  const state = useStore(store);
  return (
    <TalkButton
      disabled={isBusy(state.mode) || state.speaking}
      holding={state.holding}
      onHoldChange={(holding) => partsFor(store).call.setHolding(holding)}
    />
  );
}

export interface CompanionAvatarProps {
  store: CompanionStore;
  mode: DisplayMode;
  maxDisplayWidth: number;
  speechSequence: SpeechSequence;
}

export function CompanionAvatar({ store, mode, maxDisplayWidth, speechSequence }: CompanionAvatarProps) {
  return (
    <VideoAvatar
      mode={mode}
      maxDisplayWidth={maxDisplayWidth}
      speechSequence={speechSequence}
      onShown={() => partsFor(store).speech.avatar.announce()}
    />
  );
}

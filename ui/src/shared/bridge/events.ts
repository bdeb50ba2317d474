// Every event the shell sends our pages, by name, with its payload. The
// `companion-` events come from the shell's commands and from the daemon's
// companion socket; the `window:` events concern the page's own window.

import type { AgentStep, JsonValue } from '../records';
import type { PhysicalPosition } from './pageApi';

export interface TaskProgressPayload {
  task_id: string;
  step: string;
  message: string;
}

/** A question a frame of another origin or an injected script asked the engine, answered at once as dismissed. */
export interface FrameQuestion {
  kind: 'alert' | 'confirm' | 'prompt';
  /** The question's text, as the frame gave it (cut to 4 KiB). */
  message: string;
}

export interface Events {
  /** The text of a chat message the companion just sent (not trimmed). */
  'companion-task': string;
  'companion-task-progress': TaskProgressPayload;
  /** Sent right after `companion-task-progress`, with the same payload, once the agent log holds it. */
  'companion-agent-log': TaskProgressPayload;
  'companion-agent-started': { task_id: string; text: string; channel: string };
  'companion-agent-wait': { waiting: boolean; remaining_sec: JsonValue };
  'companion-automation-consent': { request_id: string; scope: string; tool: string; message: string };
  'companion-chat-done': { message_id: string; utterance_id: string; ok: boolean };
  /** `steps` is the daemon's list as received. */
  'companion-chat-steps': { task_id: string; steps: AgentStep[] };
  'companion-mkflow-done': { ok: boolean; flow: string; message: string };
  'companion-mkflow-recording': { active: boolean; name: string; mode: string; already_stopped: boolean };
  'companion-voice-speak': {
    text: string;
    final: boolean;
    interrupt: boolean;
    utterance_id: string;
    speak_id: string;
  };
  'companion-voice-tts-start': { text: string };
  'companion-voice-tts-end': Record<string, never>;
  'companion-voice-turn-done': { utterance_id: string; ok: boolean; reply: string };
  'companion-voice-utterance-accepted': { utterance_id: string; ok: boolean; error: string };
  /** The daemon's companion-socket connection ended; no task end can come over it any more. */
  'companion-socket-closed': Record<string, never>;
  /** The program began restarting the background services (true), or the last restart asked for has ended (false). */
  'companion-services-restarting': { restarting: boolean };
  /** To the companion window only: drawing mode has ended. */
  'companion-draw-exited': null;
  /** To the draw overlay only: erase everything drawn. */
  'companion-draw-clear': null;
  /** The own window moved; physical pixels. */
  'window:moved': PhysicalPosition;
  /** The own window gained (true) or lost (false) the keyboard focus. */
  'window:focus-changed': boolean;
  /** To a page of ours: a frame in it or an injected script asked a question. */
  'window:frame-question': FrameQuestion;
}

export type EventName = keyof Events;
export type EventPayload<E extends EventName> = Events[E];

export const EVENT_NAMES = [
  'companion-task',
  'companion-task-progress',
  'companion-agent-log',
  'companion-agent-started',
  'companion-agent-wait',
  'companion-automation-consent',
  'companion-chat-done',
  'companion-chat-steps',
  'companion-mkflow-done',
  'companion-mkflow-recording',
  'companion-voice-speak',
  'companion-voice-tts-start',
  'companion-voice-tts-end',
  'companion-voice-turn-done',
  'companion-voice-utterance-accepted',
  'companion-socket-closed',
  'companion-services-restarting',
  'companion-draw-exited',
  'companion-draw-clear',
  'window:moved',
  'window:focus-changed',
  'window:frame-question',
] as const satisfies readonly EventName[];

type MissingFromList = Exclude<EventName, (typeof EVENT_NAMES)[number]>;
const listIsComplete: [MissingFromList] extends [never] ? true : MissingFromList = true;
void listIsComplete;

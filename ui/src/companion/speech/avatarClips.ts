// Which avatar clip plays: idle unless speech is shown, the greeting clip for
// the call's greeting, the speaking clip otherwise. The MOV clips exist only
// for Mac user agents, which this program never has, so they are not shipped.

import type { SpeechSequence } from './speechOutput';

export const AVATAR_ASPECT = 976 / 1280;

const CLIPS = {
  idle: { other: '/avatar/video/idle.webm', mac: '/avatar/video/idle.mov' },
  greeting: { other: '/avatar/video/hello-vp9.webm', mac: '/avatar/video/hello-hvc1.mov' },
  speaking: { other: '/avatar/video/speak-vp9.webm', mac: '/avatar/video/speak-hvc1.mov' },
} as const;

export interface AvatarClip {
  src: string;
  loop: boolean;
}

export function isMacUserAgent(userAgent: string): boolean {
  return userAgent.includes('Macintosh') || userAgent.includes('Mac OS X');
}

export function chooseClip(displayMode: string, speechSequence: SpeechSequence, userAgent: string): AvatarClip {
  const kind = displayMode !== 'speaking' ? 'idle' : speechSequence === 'greetings' ? 'greeting' : 'speaking';
  const files = CLIPS[kind];
  return {
    src: isMacUserAgent(userAgent) ? files.mac : files.other,
    loop: speechSequence !== 'greetings',
  };
}

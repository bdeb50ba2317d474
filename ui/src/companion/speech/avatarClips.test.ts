import { describe, expect, it } from 'vitest';
import { chooseClip, isMacUserAgent } from './avatarClips';

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';

describe('chooseClip', () => {
  it('picks the clip and its looping from the display mode and the sequence', () => {
    const cases = [
      ['conversation', null, LINUX, '/avatar/video/idle.webm', true],
      ['listening', 'speaking', LINUX, '/avatar/video/idle.webm', true],
      ['resting', 'greetings', LINUX, '/avatar/video/idle.webm', false],
      ['speaking', 'greetings', LINUX, '/avatar/video/hello-vp9.webm', false],
      ['speaking', 'speaking', LINUX, '/avatar/video/speak-vp9.webm', true],
      ['speaking', null, LINUX, '/avatar/video/speak-vp9.webm', true],
      ['speaking', 'speaking', MAC, '/avatar/video/speak-hvc1.mov', true],
      ['speaking', 'greetings', MAC, '/avatar/video/hello-hvc1.mov', false],
      ['waiting', null, MAC, '/avatar/video/idle.mov', true],
    ] as const;
    for (const [mode, sequence, agent, src, loop] of cases) {
      expect(chooseClip(mode, sequence, agent), `${mode} ${sequence} ${agent.slice(13, 20)}`).toEqual({ src, loop });
    }
  });

  it('knows a Mac user agent by either marker', () => {
    expect([MAC, 'x Macintosh y', 'Foo Mac OS X', LINUX, 'MacOS'].map(isMacUserAgent)).toEqual([true, true, true, false, false]);
  });
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../../testing/fakeBridge';
import { SpeechOutput, type SpeechPlayer } from './speechOutput';
import { useSpeechQueue } from './useSpeechQueue';
import { VideoAvatar } from './VideoAvatar';

let root: HTMLElement;
let playAnswer: () => Promise<void>;
// What was done to each element's playback, in order, as the engine would see it.
let calls: Array<[HTMLMediaElement, string]>;

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root') as HTMLElement;
  playAnswer = () => Promise.resolve();
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => playAnswer());
  calls = [];
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
    calls.push([this, `pause:${this.getAttribute('src') ?? ''}`]);
  });
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(function (this: HTMLMediaElement) {
    calls.push([this, `load:${this.getAttribute('src') ?? ''}`]);
  });
  vi.spyOn(HTMLMediaElement.prototype, 'readyState', 'get').mockReturnValue(HTMLMediaElement.HAVE_METADATA);
});

afterEach(() => {
  act(() => render(null, root));
  FakeBridge.uninstall();
});

const video = () => root.querySelector('video') as HTMLVideoElement;
const flush = () => act(async () => {});

describe('VideoAvatar', () => {
  it('plays each clip in a new element, muted and inline, announcing itself once', async () => {
    const shown = vi.fn();
    const show = (mode: string, sequence: 'speaking' | 'greetings' | null) =>
      act(() => render(<VideoAvatar mode={mode} maxDisplayWidth={120} speechSequence={sequence} onShown={shown} />, root));
    show('conversation', null);
    const idle = video();
    expect([idle.getAttribute('src'), idle.loop, idle.muted, idle.autoplay, idle.getAttribute('preload')]).toEqual([
      '/avatar/video/idle.webm',
      true,
      true,
      true,
      'auto',
    ]);
    expect((root.firstElementChild as HTMLElement).style.maxWidth).toBe('120px');
    show('speaking', 'greetings');
    expect(video()).not.toBe(idle);
    expect([video().getAttribute('src'), video().loop]).toEqual(['/avatar/video/hello-vp9.webm', false]);
    show('speaking', 'speaking');
    expect(video().getAttribute('src')).toBe('/avatar/video/speak-vp9.webm');
    expect(shown).toHaveBeenCalledTimes(1);
  });

  it('hides the player on a refused play or a media error until the clip changes', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    playAnswer = () => Promise.reject(new DOMException('not allowed', 'NotAllowedError'));
    act(() => render(<VideoAvatar mode="conversation" maxDisplayWidth={120} speechSequence={null} />, root));
    await flush();
    expect(video().style.visibility).toBe('hidden');
    expect(errors.mock.calls[0]).toEqual(['[AvatarVideoPlayer] play failed:', 'not allowed']);

    playAnswer = () => Promise.resolve();
    act(() => render(<VideoAvatar mode="speaking" maxDisplayWidth={120} speechSequence="speaking" />, root));
    await flush();
    expect(video().style.visibility).toBe('');
    act(() => {
      video().dispatchEvent(new Event('error'));
    });
    expect(video().style.visibility).toBe('hidden');
    expect(errors.mock.calls[1]).toEqual(['[AvatarVideoPlayer] video error:', '? (code=?)']);
  });

  it('a play cut short by a new load is no refusal', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    playAnswer = () => Promise.reject(new DOMException('aborted', 'AbortError'));
    act(() => render(<VideoAvatar mode="conversation" maxDisplayWidth={120} speechSequence={null} />, root));
    await flush();
    expect(video().style.visibility).toBe('');
    expect(errors).not.toHaveBeenCalled();
  });
});

describe('AvatarVideoPlayer', () => {
  const released = (element: HTMLMediaElement) =>
    calls.filter(([e]) => e === element).map(([, what]) => what);

  const show = (mode: string) =>
    act(() => render(<VideoAvatar mode={mode} maxDisplayWidth={120} speechSequence="speaking" />, root));

  it.each([
    ['the clip changes', () => show('speaking')],
    ['the player goes', () => act(() => render(null, root))],
    ['the page goes', () => window.dispatchEvent(new Event('pagehide'))],
  ])('releases the clip at once when %s: paused, source removed, loaded empty', (_, step) => {
    show('conversation');
    const idle = video();
    expect(released(idle)).toEqual([]);
    step();
    expect(released(idle)).toEqual(['pause:/avatar/video/idle.webm', 'load:']);
    expect(idle.hasAttribute('src')).toBe(false);
  });

  it('leaves the clip that plays alone, and the new one listens for the page going', () => {
    show('conversation');
    const idle = video();
    show('speaking');
    const speaking = video();
    expect(released(speaking)).toEqual([]);
    window.dispatchEvent(new Event('pagehide'));
    expect(released(speaking)).toEqual(['pause:/avatar/video/speak-vp9.webm', 'load:']);
    // The old element let go once, at its change, not again with the page.
    expect(released(idle)).toEqual(['pause:/avatar/video/idle.webm', 'load:']);
  });
});

describe('useSpeechQueue', () => {
  it("speaks the daemon's texts, shows its own speech, and stops speaking when the screen goes", async () => {
    const bridge = installFakeBridge({ label: 'companion' }).answer('tts_stop', null);
    const spoken: string[] = [];
    let stops = 0;
    const player: SpeechPlayer = {
      speak: (text, callbacks) => {
        spoken.push(text);
        callbacks?.onStart?.();
        return new Promise(() => {});
      },
      stop: () => {
        stops += 1;
      },
    };
    const output = new SpeechOutput({ player });
    output.avatar.announce();
    let seen = { speaking: false, speechSequence: null as string | null };
    function Probe() {
      seen = useSpeechQueue(output);
      return null;
    }
    act(() => render(<Probe />, root));
    await flush();
    act(() => {
      bridge.emit('companion-voice-speak', { text: '你好', final: true, interrupt: false, utterance_id: 'u', speak_id: 's' });
    });
    await flush();
    expect(spoken).toEqual(['你好']);
    expect(seen).toEqual({ speaking: true, speechSequence: 'speaking' });
    act(() => {
      bridge.emit('companion-voice-tts-end', {});
    });
    expect(seen).toEqual({ speaking: false, speechSequence: null });
    act(() => {
      bridge.emit('companion-voice-tts-start', { text: '' });
    });
    await flush();
    expect(seen).toEqual({ speaking: true, speechSequence: 'speaking' });
    const before = stops;
    act(() => render(null, root));
    expect(stops).toBe(before + 1);
    expect(bridge.listenerCount('companion-voice-speak')).toBe(0);
  });
});

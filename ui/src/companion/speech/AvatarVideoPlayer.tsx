import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../shared/bridge/client';
import styles from './VideoAvatar.module.css';

export interface AvatarVideoPlayerProps {
  src: string;
  loop: boolean;
}

function part(value: unknown): string {
  return value === undefined || value === null || value === '' ? '?' : String(value);
}

/**
 * Lets go of what a video element holds of its clip at once: paused, its
 * source removed and loaded empty, the engine tears its media pipeline
 * down now. An element left to the collector keeps its decoded frames
 * until the collector runs (tens of MiB per clip), and one still playing
 * as its document goes has its pipeline torn down in the middle of the
 * document's own teardown.
 */
export function releaseVideo(element: HTMLVideoElement): void {
  element.pause();
  element.removeAttribute('src');
  element.load();
}

/** One clip: muted, inline, starting by itself; hidden while it cannot play. */
export function AvatarVideoPlayer({ src, loop }: AvatarVideoPlayerProps) {
  const video = useRef<HTMLVideoElement>(null);
  const [failed, setFailed] = useState(false);

  const playFromStart = (element: HTMLVideoElement): void => {
    element.currentTime = 0;
    const played = element.play() as Promise<void> | undefined;
    played?.catch((error: unknown) => {
      // A play cut short by the element loading its source again was not refused.
      if ((error as { name?: unknown } | null)?.name === 'AbortError') return;
      console.error('[AvatarVideoPlayer] play failed:', errorText(error));
      setFailed(true);
    });
  };

  // The page bridge hands our clips to the element a moment after the
  // source is set: a clip without its metadata yet plays once it has them.
  // The element of this clip is released when the clip changes (its
  // successor is a new element), when the player goes, and as the page
  // goes (pagehide), before the document's teardown begins.
  useEffect(() => {
    setFailed(false);
    const element = video.current;
    if (element === null) return undefined;
    if (element.readyState >= HTMLMediaElement.HAVE_METADATA) playFromStart(element);
    const release = (): void => releaseVideo(element);
    window.addEventListener('pagehide', release);
    return () => {
      window.removeEventListener('pagehide', release);
      release();
    };
  }, [src]);

  const onError = (): void => {
    const error = video.current?.error ?? null;
    console.error(
      '[AvatarVideoPlayer] video error:',
      `${part(error?.message)} (code=${part(error?.code)})`,
    );
    setFailed(true);
  };

  const onLoadedMetadata = (): void => {
    const element = video.current;
    console.info('[AvatarVideoPlayer] video loaded:', src, `${element?.videoWidth ?? 0}x${element?.videoHeight ?? 0}`);
    setFailed(false);
    if (element) playFromStart(element);
  };

  // A new element for each clip: the key makes Preact replace it.
  return (
    <video
      key={src}
      ref={video}
      class={styles.video}
      style={failed ? { visibility: 'hidden' } : undefined}
      src={src}
      muted
      playsInline
      autoPlay
      preload="auto"
      loop={loop}
      onError={onError}
      onLoadedMetadata={onLoadedMetadata}
      data-testid="avatar-video"
    />
  );
}

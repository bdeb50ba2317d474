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
  useEffect(() => {
    setFailed(false);
    const element = video.current;
    if (element !== null && element.readyState >= HTMLMediaElement.HAVE_METADATA) playFromStart(element);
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

import { useEffect } from 'preact/hooks';
import { AvatarVideoPlayer } from './AvatarVideoPlayer';
import { AVATAR_ASPECT, chooseClip } from './avatarClips';
import type { SpeechSequence } from './speechOutput';
import styles from './VideoAvatar.module.css';

export interface VideoAvatarProps {
  /** The display mode of the companion ("speaking" shows speech). */
  mode: string;
  maxDisplayWidth: number;
  speechSequence: SpeechSequence;
  /** Called once when the avatar is first shown (speech waits for it). */
  onShown?: () => void;
}

export function VideoAvatar({ mode, maxDisplayWidth, speechSequence, onShown }: VideoAvatarProps) {
  useEffect(() => {
    onShown?.();
  }, []);
  const clip = chooseClip(mode, speechSequence, navigator.userAgent);
  return (
    <div
      class={styles.avatar}
      style={{ maxWidth: `${maxDisplayWidth}px`, aspectRatio: `${AVATAR_ASPECT}` }}
      data-testid="video-avatar"
      data-clip={clip.src}
    >
      <AvatarVideoPlayer src={clip.src} loop={clip.loop} />
    </div>
  );
}

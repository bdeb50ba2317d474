// The places where the voice call, speech output and avatar plug into the
// companion screen. Until those parts exist the phone button is shown
// disabled, no talk button appears and the avatar is the still app icon.
// Replacing this file's bodies is all it takes to wire them in: each gets
// the companion store, whose call and speech fields and task operations
// (`update`, `finishTask`, `completeTurn`, `setUtteranceSender`,
// `setSocketAckTimer`) are theirs to use.

import type { CompanionStore } from './companionStore';
import type { DisplayMode } from './modes';

/** Starts the voice parts' listeners and timers for as long as the companion is shown. */
export function useVoice(_store: CompanionStore): void {}

export function PhoneButton(_props: { store: CompanionStore }) {
  return (
    <button type="button" class="icon-btn phone-btn" disabled aria-label="语音通话" title="语音通话">
      <svg viewBox="0 0 24 24" width="15" height="15" aria-hidden="true">
        <path
          d="M6.6 10.8a15 15 0 0 0 6.6 6.6l2.2-2.2a1 1 0 0 1 1-.25 11.4 11.4 0 0 0 3.6.57 1 1 0 0 1 1 1V20a1 1 0 0 1-1 1A17 17 0 0 1 3 4a1 1 0 0 1 1-1h3.5a1 1 0 0 1 1 1c0 1.25.2 2.45.57 3.6a1 1 0 0 1-.25 1z"
          fill="currentColor"
        />
      </svg>
    </button>
  );
}

/** The talk button; shown only while a call is on. */
export function PushToTalkButton(_props: { store: CompanionStore }) {
  return null;
}

export interface CompanionAvatarProps {
  mode: DisplayMode;
  maxDisplayWidth: number;
  speechSequence: number;
}

export function CompanionAvatar({ maxDisplayWidth }: CompanionAvatarProps) {
  return (
    <img
      class="companion-avatar-still"
      src="/app-icon.png"
      alt=""
      draggable={false}
      style={{ maxWidth: `${maxDisplayWidth}px` }}
    />
  );
}

// Asks the user before the assistant takes over mouse and keyboard. Only the
// two buttons close it: neither the backdrop nor a key does.

import './ConsentDialog.css';

export interface ConsentDialogProps {
  message: string;
  onAnswer: (granted: boolean) => void;
}

export function ConsentDialog({ message, onAnswer }: ConsentDialogProps) {
  return (
    <div class="companion-consent-backdrop" data-testid="consent-dialog">
      <div
        class="companion-consent-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="companion-consent-title"
        aria-describedby="companion-consent-body"
      >
        <div class="companion-consent-title" id="companion-consent-title">
          自动化操作确认
        </div>
        <p class="companion-consent-body" id="companion-consent-body">
          {message}
        </p>
        <div class="companion-consent-actions">
          <button type="button" class="companion-consent-btn is-cancel" onClick={() => onAnswer(false)}>
            取消任务
          </button>
          <button type="button" class="companion-consent-btn is-confirm" onClick={() => onAnswer(true)}>
            允许操作
          </button>
        </div>
      </div>
    </div>
  );
}

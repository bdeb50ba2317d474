// The screen of the `companion` window: the small transparent always-on-top
// window in which the assistant's avatar lives and through which the user
// gives it work. The state the controls share lives in one CompanionStore.

import { useCallback, useEffect, useMemo } from 'preact/hooks';
import { invoke } from '../shared/bridge/client';
import { useStore } from '../shared/store';
import { ChatInput, type ChatInputProps } from './chat/ChatInput';
import type { AttachedImage } from './chat/mentions';
import { CompanionStatusRow } from './CompanionStatusRow';
import { CompanionStore, onlyTextChanged } from './companionStore';
import { ConsentDialog } from './ConsentDialog';
import { MODE_LABELS, displayModeOf, isBusy, statusHintOf } from './modes';
import { MkflowToolbar, type MkflowToolbarProps } from './MkflowToolbar';
import { useAvatarDrag } from './useAvatarDrag';
import { useCompanionWindow } from './useCompanionWindow';
import { useRelayMonitor } from './useRelayMonitor';
import { useToolbarNotice } from './useToolbarNotice';
import { CompanionAvatar, PhoneButton, PushToTalkButton, useVoice } from './CompanionVoice';
import { WorkspaceBar } from './workspace/WorkspaceBar';
import { useCursorWorkspace } from './workspace/useCursorWorkspace';
import { useDrawTools } from './workspace/useDrawTools';
import './CompanionWindow.css';

const PLACEHOLDER = '输入 / 选 mkflow、@ 引用文件…';
const PLACEHOLDER_IN_CALL = '打字发送，输入 @ 引用文件…';

/** Only the controls are painted; the rest of the window shows the desktop. */
function usePageClasses(): void {
  useEffect(() => {
    const html = document.documentElement;
    const body = document.body;
    const root = document.getElementById('root');
    html.classList.add('companion-html');
    body.classList.add('companion-root');
    for (const element of [html, body, root]) if (element !== null) element.style.background = 'transparent';
    return () => {
      html.classList.remove('companion-html');
      body.classList.remove('companion-root');
    };
  }, []);
}

/** The chat input, bound to the store's typed text. */
function TypedTextInput({ store, ...props }: { store: CompanionStore } & Omit<ChatInputProps, 'value' | 'onChange'>) {
  const { text } = useStore(store);
  return <ChatInput value={text} onChange={(next) => store.update({ text: next })} {...props} />;
}

/** The mkflow toolbar, which runs a flow with the typed text. */
function TypedTextToolbar({ store, ...props }: { store: CompanionStore } & Omit<MkflowToolbarProps, 'userText'>) {
  const { text } = useStore(store);
  return <MkflowToolbar userText={text} {...props} />;
}

export function CompanionWindow() {
  const store = useMemo(() => new CompanionStore(), []);
  // `text` is not read here: TypedTextInput and TypedTextToolbar show it.
  const state = useStore(store, onlyTextChanged);
  useEffect(() => () => store.dispose(), [store]);
  usePageClasses();

  useEffect(() => {
    invoke('get_agent_setup_config').then(
      (config) => store.update({ agentMode: (config?.agent_mode ?? '').trim() || 'dsh' }),
      () => {},
    );
  }, [store]);

  useEffect(() => store.listenToEvents(), [store]);
  useVoice(store);

  const relay = useRelayMonitor(state.agentMode);
  const windowControls = useCompanionWindow(state.callError);
  const drag = useAvatarDrag();
  const workspaceState = useCursorWorkspace();
  const drawTools = useDrawTools();
  const toolbarNotice = useToolbarNotice();

  const busy = isBusy(state.mode);
  const displayMode = displayModeOf({
    mode: state.mode,
    speaking: state.speaking,
    listening: state.listening,
    monitoring: relay.monitoring,
  });
  const statusHint = statusHintOf({
    mode: state.mode,
    speaking: state.speaking,
    holding: state.holding,
    monitoring: relay.monitoring,
    monitorHint: relay.monitorHint,
    taskHint: state.taskHint,
  });

  const setImages = useCallback(
    (update: (current: AttachedImage[]) => AttachedImage[]) => store.update({ images: update(store.state.images) }),
    [store],
  );
  const submit = useCallback(() => store.submitTask(workspaceState.workspace), [store, workspaceState.workspace]);
  const { expanded } = windowControls;

  return (
    <div class={expanded ? 'companion companion-expanded' : 'companion'} data-testid="companion">
      <div class="avatar-stack">
        {state.consentOpen && (
          <ConsentDialog message={state.consentMessage} onAnswer={(granted) => store.answerConsent(granted)} />
        )}
        <CompanionStatusRow
          displayMode={displayMode}
          statusHint={statusHint}
          connectionLost={state.connectionLost}
          servicesRestarting={state.servicesRestarting}
          notice={toolbarNotice.notice}
          expanded={expanded}
          onMinimise={windowControls.hideCompanion}
          onClose={windowControls.exitApp}
          onToggleExpanded={() => void windowControls.toggleExpanded()}
        />
        <div
          class="avatar-wrap companion-drag-handle"
          aria-label={MODE_LABELS[displayMode]}
          title="拖拽移动"
          data-testid="avatar"
          onPointerDown={drag.onPointerDown}
          onPointerMove={drag.onPointerMove}
          onPointerUp={drag.onPointerUp}
          onPointerCancel={drag.onPointerCancel}
        >
          <CompanionAvatar
            store={store}
            mode={displayMode}
            maxDisplayWidth={windowControls.avatarMaxWidth}
            speechSequence={state.speechSequence}
          />
        </div>
      </div>
      <div class="companion-bottom">
        <div class={expanded ? 'companion-tool-row companion-tool-row-expanded' : 'companion-tool-row'}>
          <TypedTextToolbar
            store={store}
            disabled={busy}
            onStatus={(text, kind) => {
              store.update({ taskHint: text });
              toolbarNotice.show(text, kind);
            }}
            onAction={toolbarNotice.acted}
          />
          {state.callActive && <PushToTalkButton store={store} />}
        </div>
        {state.callError !== '' && !expanded && (
          <div class="companion-call-error" role="alert">
            {state.callError}
          </div>
        )}
        <WorkspaceBar
          images={state.images}
          onImagesChange={setImages}
          workspaceState={workspaceState}
          drawTools={drawTools}
          agentMode={state.agentMode}
        />
        <div class="input-bar">
          <PhoneButton store={store} />
          <TypedTextInput
            store={store}
            onSubmit={submit}
            disabled={busy}
            placeholder={state.callActive ? PLACEHOLDER_IN_CALL : PLACEHOLDER}
            workspace={workspaceState.workspace}
            images={state.images}
            onPasteImages={(pasted) => setImages((current) => [...current, ...pasted])}
          />
          <button
            type="button"
            class="icon-btn send-btn"
            aria-label="发送"
            title="发送"
            disabled={busy}
            data-testid="send-btn"
            onClick={submit}
          >
            ↑
          </button>
        </div>
      </div>
    </div>
  );
}

// The first-run screen of the window `entry`: the user picks the assistant's
// engine, fills in the Codex settings when Codex is chosen, and starts; the
// start saves the setup record and hands over to the companion. The start
// button also tells whether the background services are up yet.

import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../shared/bridge/client';
import { CodexFields } from '../shared/CodexFields';
import type { CodexSettings } from '../shared/CodexFields';
import { isHarnessMode, normalizeAgentMode, setupRecordToSave } from '../shared/agentMode';
import type { AgentSetupConfig } from '../shared/records';
import { VisiblePollChain } from './EntryScreenPoll';
import styles from './EntryScreen.module.css';

export const STATUS_POLL_MS = 4000;

export interface StartButtonState {
  label: string;
  enabled: boolean;
}

/** The start button's label and whether it can be pressed. */
export function startButtonState(daemonHealthy: boolean, saving: boolean, recordLoaded: boolean): StartButtonState {
  if (!daemonHealthy) return { label: '服务启动中…', enabled: false };
  if (saving) return { label: '正在启动Zavad…', enabled: false };
  return { label: '开始使用', enabled: recordLoaded };
}

const MODE_CARDS = [
  { mode: 'dsh', icon: '⚡', title: 'DeepSeek Harness', description: '内置 Harness，在 Harness 内配置 API', testId: 'entry-card-dsh' },
  { mode: 'codex', icon: '⌘', title: 'Codex', description: '需先自行安装并登录 Codex', testId: 'entry-card-codex' },
] as const;

export function EntryScreen() {
  const [record, setRecord] = useState<AgentSetupConfig | null>(null);
  const [saving, setSaving] = useState(false);
  const [daemonHealthy, setDaemonHealthy] = useState(false);
  const [error, setError] = useState('');
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    invoke('get_agent_setup_config').then(
      (loaded) => {
        if (alive.current) setRecord({ ...loaded, agent_mode: normalizeAgentMode(loaded.agent_mode) });
      },
      () => {
        // Without a record the cards and fields stay inert and the button disabled.
      },
    );
    const chain = new VisiblePollChain({
      periodMs: STATUS_POLL_MS,
      poll: async () => {
        let healthy = false;
        try {
          healthy = (await invoke('get_service_status')).daemon_healthy === true;
        } catch {
          healthy = false;
        }
        if (alive.current) setDaemonHealthy(healthy);
      },
    });
    chain.start();
    return () => {
      alive.current = false;
      chain.stop();
    };
  }, []);

  const edit = (patch: Partial<AgentSetupConfig>) => setRecord((current) => (current ? { ...current, ...patch } : current));

  const start = async () => {
    if (record === null) return;
    setSaving(true);
    setError('');
    try {
      await invoke('save_agent_setup_config', { config: setupRecordToSave(record) });
      await invoke('finish_setup', { agentMode: record.agent_mode });
    } catch (reason) {
      if (alive.current) setError(errorText(reason));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const harness = isHarnessMode(record?.agent_mode);
  const button = startButtonState(daemonHealthy, saving, record !== null);

  return (
    <main class={styles.screen} data-testid="screen-entry">
      <div class={styles.column}>
        <header class={styles.header}>
          <img class={styles.logo} src="/app-icon.png" alt="Zavad" width={52} height={52} />
          <h1 class={styles.title}>Zavad</h1>
          <p class={styles.lead}>选择 DeepSeek Harness 或 Codex，开始使用桌面智能助手</p>
        </header>

        <div class={styles.cards} role="tablist" aria-label="选择助手模式">
          {MODE_CARDS.map((card) => {
            const selected = card.mode === 'dsh' ? harness : !harness;
            return (
              <button
                key={card.mode}
                type="button"
                role="tab"
                id={`entry-tab-${card.mode}`}
                aria-selected={selected}
                aria-controls="entry-mode-panel"
                class={selected ? 'entry-mode-card active' : 'entry-mode-card'}
                onClick={() => edit({ agent_mode: card.mode })}
                data-testid={card.testId}
              >
                <span class={styles.cardIcon} aria-hidden="true">
                  {card.icon}
                </span>
                <span class={styles.cardTitle}>{card.title}</span>
                <span class={styles.cardDescription}>{card.description}</span>
              </button>
            );
          })}
        </div>

        <section
          class={styles.panel}
          role="tabpanel"
          id="entry-mode-panel"
          aria-labelledby={harness ? 'entry-tab-dsh' : 'entry-tab-codex'}
          data-testid={harness ? 'entry-panel-dsh' : 'entry-panel-codex'}
        >
          {harness ? (
            <>
              <h2 class={styles.panelHeading}>DeepSeek Harness</h2>
              <p class={styles.panelText}>
                {'Zavad内嵌 DeepSeek Harness，并把Zavad MCP 工具挂载到 Harness。 Provider、API Key 和模型均在 Harness 界面内配置。'}
              </p>
              <p class={styles.hint}>选择此模式进入后会自动打开内嵌 Harness；无需在此页面提前进入。</p>
            </>
          ) : (
            <>
              <h2 class={styles.panelHeading}>直接连接 Codex</h2>
              <p class={styles.panelText}>Zavad复用 Codex 登录状态派发任务，并自动连接Zavad MCP 工具，无需 API Key。</p>
              <CodexFields
                value={record ?? {}}
                onChange={(patch: Partial<CodexSettings>) => edit(patch)}
                class={styles.fields}
              />
              <p class={styles.hint}>请先自行安装 Codex 并完成登录。</p>
            </>
          )}
        </section>

        {error !== '' && (
          <p class="setup-error" role="alert" data-testid="entry-error">
            {error}
          </p>
        )}

        <footer class={styles.footer}>
          <button
            type="button"
            class="entry-start-btn"
            disabled={!button.enabled}
            onClick={() => void start()}
            data-testid="entry-start"
          >
            {button.label}
          </button>
        </footer>
      </div>
    </main>
  );
}

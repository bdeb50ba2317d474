import type { SettingsModel } from './settingsModel';
import { serviceStatusRows } from './serviceStatus';
import { CardTitle } from './SettingsIcon';
import { useStore } from './store';
import { invoke } from '../shared/bridge/client';

/** Restarts the services, then reloads; a failed restart shows nothing and runs no reload. */
export async function restartServices(model: SettingsModel): Promise<void> {
  try {
    await invoke('restart_services');
  } catch {
    return;
  }
  await model.reloadSettings().catch(() => undefined);
}

export function ServiceStatusCard({ model }: { model: SettingsModel }) {
  const { serviceStatus } = useStore(model.state);
  return (
    <section class="status-card" data-testid="service-status-card">
      <CardTitle icon="activity">服务状态</CardTitle>
      {serviceStatus === null ? (
        <p class="status-loading">加载中…</p>
      ) : (
        <div class="status-rows">
          {serviceStatusRows(serviceStatus).map((row) => (
            <div class="status-row" key={row.label} data-testid="status-row">
              <span class="status-label">{row.label}</span>
              {row.badge === null ? (
                <code class="status-mono">{row.value}</code>
              ) : (
                <span class={`badge ${row.badge}`}>
                  <span class="badge-dot" />
                  {row.value}
                </span>
              )}
            </div>
          ))}
        </div>
      )}
      <div class="status-actions">
        <button type="button" class="btn" data-testid="restart-services" onClick={() => void restartServices(model)}>
          重启服务
        </button>
        <button
          type="button"
          class="btn ghost"
          data-testid="refresh-status"
          onClick={() => void model.reloadSettings().catch(() => undefined)}
        >
          刷新
        </button>
      </div>
    </section>
  );
}

// The service-status card, the last card of the engine tab: one row per
// service, then the restart and refresh buttons.

import { useStore } from '../shared/store';
import type { EngineTabModel } from './engineTabModel';
import { serviceStatusRows } from './serviceStatus';
import { CardTitle } from './SettingsIcon';
import './serviceStatus.css';

export function ServiceStatusCard({ model }: { model: EngineTabModel }) {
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
        <button type="button" class="btn" data-testid="restart-services" onClick={() => void model.restartServices()}>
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

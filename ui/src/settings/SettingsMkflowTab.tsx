// The macro-flow tab: flows, collections, edge models and the dual-machine
// section. Until its cards are built it shows what the reload loaded.

import type { SettingsModel } from './settingsModel';
import { CardTitle } from './SettingsIcon';
import { useStore } from './store';

export function SettingsMkflowTab({ model }: { model: SettingsModel }) {
  const { flows, collections } = useStore(model.state);
  return (
    <section class="status-card" data-testid="settings-mkflow-tab">
      <CardTitle icon="play">键鼠操作插件</CardTitle>
      <p class="card-lead">
        已导入流程 {flows.length} 个，合集 {collections.length} 个。
      </p>
    </section>
  );
}

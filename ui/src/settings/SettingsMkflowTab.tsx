// The macro-flow tab: flows, collections, edge models and, last, the
// dual-machine section. Flow, collection and daemon texts are shown as text.

import { Field } from '../shared/Field';
import { useStore } from '../shared/store';
import { DualMachineSection } from './DualMachineSection';
import {
  canSaveCollection,
  collectionKey,
  edgeLead,
  edgeStatusLines,
  edgeVerdict,
  EMPTY_EDGE_STATUS,
  flowLabel,
  isDownloadActive,
  progressCounts,
  progressMessage,
  progressPercent,
  traceFlows,
} from './mkflowRules';
import type { MkflowTabModel } from './mkflowTabModel';
import { CardTitle } from './SettingsIcon';
import { UnsavedMark } from './UnsavedMark';
import './mkflowTab.css';

const RECORD_MODES = [
  { value: 'trace', label: '轨迹（连续回放，精准复刻时间间隔）' },
  { value: 'template', label: '模板（逐步找图匹配，适合界面会变的场景）' },
] as const;

function inputValue(event: Event): string {
  return (event.currentTarget as HTMLInputElement | HTMLSelectElement).value;
}

/** A status line coloured by the outcome of the operation that wrote it. */
function StatusLine({ text, ok, testId }: { text: string; ok: boolean; testId: string }) {
  return (
    <p class={`card-status ${ok ? 'ok' : 'err'}`} data-testid={testId}>
      {text}
    </p>
  );
}

function FlowsCard({ model }: { model: MkflowTabModel }) {
  const { flows, flowsBusy, recordModeMessage, recordModeOk } = useStore(model.state);
  const { form: recordMode, dirty } = useStore(model.recordMode.state);
  return (
    <section class="status-card" data-testid="mkflow-flows-card">
      <CardTitle icon="play">Mkflow 流程</CardTitle>
      <p class="card-lead">导入 `.mkflow.zip` 后在 Companion 输入 `/` 选择流程，或在下拉中执行。</p>
      <div class="mkflow-row">
        <Field label="录制模式" class="mkflow-grow">
          <select
            class="text-input"
            value={recordMode}
            data-testid="mkflow-record-mode"
            onChange={(e) => model.chooseRecordMode(inputValue(e))}
          >
            {RECORD_MODES.map((mode) => (
              <option value={mode.value} key={mode.value}>
                {mode.label}
              </option>
            ))}
          </select>
        </Field>
        <button
          type="button"
          class="btn"
          disabled={flowsBusy}
          data-testid="mkflow-save-record-mode"
          onClick={() => void model.saveRecordMode()}
        >
          保存录制模式
        </button>
        <UnsavedMark dirty={dirty} testId="mkflow-record-mode-unsaved" />
      </div>
      {recordModeMessage !== '' && <StatusLine text={recordModeMessage} ok={recordModeOk} testId="mkflow-record-mode-message" />}
      <div class="action-row">
        <button
          type="button"
          class="btn primary"
          disabled={flowsBusy}
          data-testid="mkflow-import"
          onClick={() => void model.importFlowPackage()}
        >
          {flowsBusy ? '导入中…' : '导入 mkflow 包'}
        </button>
      </div>
      {flows.length === 0 ? (
        <p class="empty-block">暂无已导入流程</p>
      ) : (
        <ul class="installed-list" data-testid="mkflow-flow-list">
          {flows.map((flow) => {
            const label = flowLabel(flow);
            return (
              <li class="installed-item" key={flow.name} data-testid={`mkflow-flow-${flow.name}`}>
                <span class="installed-name">{label}</span>
                <span class="installed-actions mkflow-meta">
                  <span class="muted">{flow.steps} 步</span>
                  <button
                    type="button"
                    class="btn danger small"
                    disabled={flowsBusy}
                    data-testid={`mkflow-delete-${flow.name}`}
                    onClick={() => void model.deleteFlow(flow.name, label)}
                  >
                    删除
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
      <button type="button" class="btn ghost mkflow-refresh" data-testid="mkflow-refresh" onClick={() => void model.loadFlows()}>
        刷新流程列表
      </button>
    </section>
  );
}

function CollectionEditor({ model }: { model: MkflowTabModel }) {
  const { flows, editing, collectionsBusy } = useStore(model.state);
  if (editing === null) return null;
  const choices = traceFlows(flows);
  return (
    <div class="mkflow-editor" data-testid="collection-editor">
      <h3 class="mkflow-editor-title">{editing.id !== '' ? `编辑合集：${editing.name}` : '新建合集'}</h3>
      <Field label="合集名称">
        <input
          class="text-input"
          type="text"
          placeholder="如：游戏每日任务"
          value={editing.name}
          data-testid="collection-name"
          onInput={(e) => model.editFields({ name: inputValue(e) })}
        />
      </Field>
      <Field label="合集说明（供大模型理解整体目标）">
        <input
          class="text-input"
          type="text"
          placeholder="如：完成今日任务：领任务→跑图→打怪→交任务"
          value={editing.description}
          data-testid="collection-description"
          onInput={(e) => model.editFields({ description: inputValue(e) })}
        />
      </Field>
      <div class="mkflow-pick">
        <div class="mkflow-pick-title">选择轨迹（trace 录制）并填写说明</div>
        {choices.length === 0 ? (
          <p class="muted mkflow-pick-empty">暂无轨迹流程，请先录制 trace 模式的 mkflow。</p>
        ) : (
          choices.map((flow) => {
            const entry = editing.flows.find((item) => item.flow === flow.name);
            return (
              <div class="mkflow-pick-item" key={flow.name}>
                <label class="mkflow-pick-line">
                  <input
                    type="checkbox"
                    checked={entry !== undefined}
                    data-testid={`collection-tick-${flow.name}`}
                    onChange={(e) => model.toggleCollectionFlow(flow.name, (e.currentTarget as HTMLInputElement).checked)}
                  />
                  <strong>{flowLabel(flow)}</strong>
                  {typeof flow.mode === 'string' && flow.mode !== '' && <span class="muted">({flow.mode})</span>}
                  {typeof flow.event_count === 'number' && flow.event_count !== 0 && (
                    <span class="muted">{flow.event_count} 事件</span>
                  )}
                </label>
                {entry !== undefined && (
                  <input
                    class="text-input mkflow-pick-desc"
                    type="text"
                    placeholder="该轨迹的说明，如：打开任务面板领取任务"
                    value={entry.description}
                    data-testid={`collection-desc-${flow.name}`}
                    onInput={(e) => model.describeFlow(flow.name, inputValue(e))}
                  />
                )}
              </div>
            );
          })
        )}
      </div>
      <div class="action-row">
        <button
          type="button"
          class="btn primary"
          disabled={collectionsBusy || !canSaveCollection(editing)}
          data-testid="collection-save"
          onClick={() => void model.saveCollection()}
        >
          保存合集
        </button>
        <button
          type="button"
          class="btn"
          disabled={collectionsBusy}
          data-testid="collection-cancel"
          onClick={() => model.cancelEdit()}
        >
          取消
        </button>
      </div>
    </div>
  );
}

function CollectionsCard({ model }: { model: MkflowTabModel }) {
  const { collections, collectionsBusy, collectionStatus, collectionOk } = useStore(model.state);
  return (
    <section class="status-card" data-testid="mkflow-collections-card">
      <CardTitle icon="layers">轨迹合集</CardTitle>
      <p class="card-lead">
        把一系列轨迹（如 领任务→跑任务→打怪→交任务）打包成合集。聊天框输入 <code>/合集名 需求</code>
        ，大模型会分析合集与每条轨迹说明，按屏幕场景自主执行对应轨迹。
      </p>
      <div class="action-row mkflow-top-row">
        <button
          type="button"
          class="btn primary"
          disabled={collectionsBusy}
          data-testid="collection-new"
          onClick={() => model.newCollection()}
        >
          新建合集
        </button>
        <button
          type="button"
          class="btn"
          disabled={collectionsBusy}
          data-testid="collection-import"
          onClick={() => void model.importCollection()}
        >
          {collectionsBusy ? '处理中…' : '导入合集'}
        </button>
        {collectionStatus !== '' && <StatusLine text={collectionStatus} ok={collectionOk} testId="collection-status" />}
      </div>
      <CollectionEditor model={model} />
      {collections.length === 0 ? (
        <p class="empty-block">暂无合集。点击「新建合集」把录制好的轨迹打包成一个合集。</p>
      ) : (
        <ul class="installed-list" data-testid="collection-list">
          {collections.map((collection) => {
            const key = collectionKey(collection);
            const count = typeof collection.flow_count === 'number' ? collection.flow_count : (collection.flows ?? []).length;
            const missing = typeof collection.missing === 'number' ? collection.missing : 0;
            const description = typeof collection.description === 'string' ? collection.description : '';
            return (
              <li class="installed-item" key={key} data-testid={`collection-${key}`}>
                <span class="installed-main">
                  <span class="installed-name">{collection.name}</span>
                  {description !== '' ? (
                    <span class="installed-desc mkflow-collection-desc">{description}</span>
                  ) : (
                    <span class="installed-desc">（无说明）</span>
                  )}
                  <span class="installed-meta">
                    <span>
                      {count} 条轨迹
                      {missing !== 0 && <span class="mkflow-missing">，{missing} 条缺失</span>}
                    </span>
                  </span>
                </span>
                <span class="installed-actions">
                  <button
                    type="button"
                    class="btn small"
                    disabled={collectionsBusy}
                    data-testid={`collection-edit-${key}`}
                    onClick={() => model.editCollection(collection)}
                  >
                    编辑
                  </button>
                  <button
                    type="button"
                    class="btn small"
                    disabled={collectionsBusy}
                    data-testid={`collection-export-${key}`}
                    onClick={() => void model.exportCollection(collection)}
                  >
                    导出
                  </button>
                  <button
                    type="button"
                    class="btn danger small"
                    disabled={collectionsBusy}
                    data-testid={`collection-delete-${key}`}
                    onClick={() => void model.deleteCollection(collection)}
                  >
                    删除
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function EdgeCard({ model }: { model: MkflowTabModel }) {
  const {
    edgeStatus: received,
    edgeIssues,
    edgeMessage,
    edgeOk,
    edgeReadError,
    edgeReadFailed,
    edgeBusy,
    downloading,
    progress,
  } = useStore(model.state);
  const edgeStatus = received ?? EMPTY_EDGE_STATUS;
  const verdict = edgeVerdict(received, edgeIssues, edgeReadFailed);
  const active = isDownloadActive(progress);
  const counts = progressCounts(progress);
  return (
    <section class="status-card" data-testid="mkflow-edge-card">
      <CardTitle icon="zap">边缘模型（本地智能决策）</CardTitle>
      <p class="card-lead" data-testid="edge-lead">
        {edgeLead(edgeStatus)}
      </p>
      <div class="action-row mkflow-top-row">
        <button
          type="button"
          class="btn primary"
          disabled={edgeBusy || active}
          data-testid="edge-download"
          onClick={() => void model.downloadEdgeModels()}
        >
          {downloading ? '下载中…' : '下载模型'}
        </button>
        <button
          type="button"
          class="btn"
          disabled={edgeBusy}
          data-testid="edge-probe"
          onClick={() => void model.probeEdgeEnvironment()}
        >
          检查环境
        </button>
        <button
          type="button"
          class="btn"
          disabled={edgeBusy}
          data-testid="edge-enable"
          onClick={() => void model.enableEdgeModels()}
        >
          启用
        </button>
      </div>
      {active && (
        <div class="mkflow-panel" data-testid="edge-progress">
          <div class="mkflow-panel-title">下载进度</div>
          <div class="edge-bar">
            <div class="edge-bar-fill" style={{ width: `${progressPercent(progress)}%` }} />
          </div>
          <div class="edge-progress-line">
            <span>{progressMessage(progress)}</span>
            {counts !== '' && <span data-testid="edge-progress-counts">{counts}</span>}
          </div>
        </div>
      )}
      <div class="mkflow-panel" data-testid="edge-status">
        <div class="mkflow-panel-title">状态</div>
        {verdict === 'issues' && (
          <ul class="edge-issues" data-testid="edge-issues">
            {edgeIssues.map((issue, i) => (
              <li key={i}>{issue}</li>
            ))}
          </ul>
        )}
        {verdict === 'ready' && (
          <p class="edge-ready" data-testid="edge-ready">
            模型与运行时均就绪
          </p>
        )}
        {edgeStatusLines(edgeStatus).map((line) => (
          <p class="edge-line" key={line}>
            {line}
          </p>
        ))}
        {edgeMessage !== '' && <StatusLine text={edgeMessage} ok={edgeOk} testId="edge-message" />}
        {edgeReadError !== '' && <StatusLine text={edgeReadError} ok={false} testId="edge-read-error" />}
      </div>
    </section>
  );
}

export function SettingsMkflowTab({ model }: { model: MkflowTabModel }) {
  return (
    <div data-testid="settings-mkflow-tab">
      <FlowsCard model={model} />
      <CollectionsCard model={model} />
      <EdgeCard model={model} />
      <DualMachineSection model={model.dualMachine} />
    </div>
  );
}

import { describe, expect, it } from 'vitest';
import {
  canSaveCollection,
  collectionExportDest,
  collectionExportFileName,
  collectionToSave,
  edgeLead,
  edgeStatusLines,
  edgeVerdict,
  editingCopyOf,
  newEditingCollection,
  progressCounts,
  toggleCollectionFlow,
  traceFlows,
} from './mkflowRules';
import { EMPTY_EDGE_STATUS } from './mkflowRules';
import type { EdgeModelStatus } from './mkflowRules';

describe('collection export file name', () => {
  it.each([
    ['日常/任务 1', '日常_任务_1.mkflow-collection.zip'],
    ['daily-run_2', 'daily-run_2.mkflow-collection.zip'],
    ['a.b\\c:d', 'a_b_c_d.mkflow-collection.zip'],
    ['任务😀', '任务__.mkflow-collection.zip'],
    ['ｆｕｌｌ', '____.mkflow-collection.zip'],
    ['', '.mkflow-collection.zip'],
  ])('%j gives %j', (name, file) => {
    expect(collectionExportFileName(name)).toBe(file);
  });

  it('joins the chosen folder and the file name with "/"', () => {
    expect(collectionExportDest('D:\\out', '日常/任务 1')).toBe('D:\\out/日常_任务_1.mkflow-collection.zip');
  });
});

describe('collection under edit', () => {
  it('keeps the order of ticking: tick B, A, untick B, tick B gives A, B', () => {
    let editing = newEditingCollection();
    editing = toggleCollectionFlow(editing, 'B', true);
    editing = toggleCollectionFlow(editing, 'A', true);
    editing = toggleCollectionFlow(editing, 'B', false);
    editing = toggleCollectionFlow(editing, 'B', true);
    editing = toggleCollectionFlow(editing, 'A', true);
    expect(editing.flows.map((entry) => entry.flow)).toEqual(['A', 'B']);
  });

  it('sends no id for a new collection and the id of an edited one, texts trimmed, blank flows left out', () => {
    const fresh = { ...newEditingCollection(), name: '  早报 ', description: ' 说明 ', flows: [{ flow: ' a ', description: ' x ' }] };
    expect(collectionToSave(fresh)).toStrictEqual({ name: '早报', description: '说明', flows: [{ flow: 'a', description: 'x' }] });
    expect('id' in collectionToSave(fresh)).toBe(false);

    const edited = editingCopyOf({
      id: 'c1',
      name: '早报',
      description: '',
      flows: [{ flow: 'gone' }, { flow: '  ', description: 'blank' }],
      flow_count: 2,
      missing: 1,
    });
    expect(collectionToSave(edited)).toStrictEqual({
      id: 'c1',
      name: '早报',
      description: '',
      flows: [{ flow: 'gone', description: '' }],
    });
  });

  it('copies the listed entries, so edits do not reach the list', () => {
    const listed = { id: 'c1', name: 'n', description: 'd', flows: [{ flow: 'a', description: 'x' }] };
    const editing = editingCopyOf(listed);
    editing.flows[0].description = 'changed';
    expect(listed.flows[0].description).toBe('x');
  });

  it.each([
    ['   ', 1, false],
    ['名', 0, false],
    ['名', 1, true],
  ])('name %j with %d entries can be saved: %s', (name, entries, expected) => {
    const flows = Array.from({ length: entries }, (_, i) => ({ flow: `f${i}`, description: '' }));
    expect(canSaveCollection({ ...newEditingCollection(), name, flows })).toBe(expected);
  });

  it('offers trace flows and flows of no mode, in list order', () => {
    const flows = [
      { name: 't1', display_name: '', steps: 1, mode: 'trace', event_count: 0 },
      { name: 'm1', display_name: '', steps: 1, mode: 'template', event_count: 0 },
      { name: 'n1', display_name: '', steps: 1, event_count: 0 } as never,
    ];
    expect(traceFlows(flows).map((flow) => flow.name)).toEqual(['t1', 'n1']);
  });
});

describe('edge-model texts', () => {
  it('writes the download counts with formatBytes', () => {
    expect(progressCounts({ phase: 'downloading', total: 1_572_864, done: 524_288 })).toBe('512 KB / 1.5 MB');
    expect(progressCounts({ phase: 'downloading', total: 2048 })).toBe('0 B / 2 KB');
    expect(progressCounts({ phase: 'downloading', total: 0, done: 5 })).toBe('');
    expect(progressCounts({ phase: 'downloading' })).toBe('');
  });

  it('turns the lead and the vision runtime into the OCR variant when the vision model is optional', () => {
    const optional = { ...EMPTY_EDGE_STATUS, vision_optional: true };
    expect(edgeLead(optional)).toContain('；Windows 版视觉模型暂不支持，自动降级为 OCR + 1.5B 文本决策。');
    expect(edgeLead(optional)).toContain('（约1.1GB）。');
    expect(edgeStatusLines(optional)[1]).toBe('4B 视觉：未下载（运行时 Windows 不适用）');
    expect(edgeLead(EMPTY_EDGE_STATUS)).toContain('，4B 视觉模型（Qwen3-VL）识别屏幕画面。');
    expect(edgeLead(EMPTY_EDGE_STATUS)).toContain('（约4GB）。');
  });

  it('reads every status flag into its line', () => {
    expect(edgeStatusLines(EMPTY_EDGE_STATUS)).toEqual([
      '1.5B 文本：未下载（运行时 缺失）',
      '4B 视觉：未下载（运行时 缺失）',
      '已启用：否',
    ]);
    const ready = { ...EMPTY_EDGE_STATUS, gguf_ready: true, gguf_runtime: true, vision_ready: true, vision_runtime: true, enabled: true };
    expect(edgeStatusLines(ready)).toEqual([
      '1.5B 文本：已就绪（运行时 可用）',
      '4B 视觉：已就绪（运行时 可用）',
      '已启用：是',
    ]);
  });
});

describe('edge-model verdict', () => {
  const ready = { ...EMPTY_EDGE_STATUS, gguf_ready: true, gguf_runtime: true, vision_ready: true, vision_runtime: true };
  it.each([
    ['no status yet', null, [], 'none'],
    ['a status with nothing downloaded', EMPTY_EDGE_STATUS, [], 'none'],
    ['models present but the text runtime missing', { ...ready, gguf_runtime: false }, [], 'none'],
    ['the vision model missing', { ...ready, vision_ready: false }, [], 'none'],
    ['everything present', ready, [], 'ready'],
    ['vision optional and the text model ready', { ...ready, vision_ready: false, vision_runtime: false, vision_optional: true }, [], 'ready'],
    ['everything present but the status lists an issue', { ...ready, issues: ['缺少 llama.cpp'] }, [], 'none'],
    ['issues from the environment check, before any status', null, ['缺少 llama.cpp'], 'issues'],
  ] as [string, EdgeModelStatus | null, string[], string][])('%s', (_case, status, issues, verdict) => {
    expect(edgeVerdict(status, issues)).toBe(verdict);
  });
});

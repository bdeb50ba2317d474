import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge } from '../testing/fakeBridge';
import { DOWNLOAD_IDLE_LIMIT, DOWNLOAD_NEVER_STARTED_TEXT, DOWNLOAD_POLL_MS, MkflowTabModel } from './mkflowTabModel';
import { ErrorLine } from './errorLine';
import { CANCEL_TEXT, OK_TEXT } from '../shared/pageDialog';
import { answerBox, waitForBox } from '../testing/pageDialogs';

const READY = { gguf_ready: true, gguf_runtime: true, vision_ready: true, vision_runtime: true, enabled: true, issues: [] };

let bridge: FakeBridge;
let model: MkflowTabModel;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  model = new MkflowTabModel(new ErrorLine());
});

afterEach(() => {
  FakeBridge.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** Answers the download status polls in turn; the last answer repeats. */
function scriptPolls(answers: Record<string, unknown>[]): void {
  let i = 0;
  bridge
    .answer('edge_models_download', { ok: true })
    .answer('edge_models_download_status', () => answers[Math.min(i++, answers.length - 1)] as never)
    .answer('edge_models_status', { gguf_ready: true, issues: [] });
}

async function runDownload(maxPolls: number): Promise<void> {
  const running = model.downloadEdgeModels();
  await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * maxPolls);
  await running;
}

describe('edge-model download loop', () => {
  it.each([
    ['done', [{ phase: 'downloading', percent: 40 }, { phase: 'done' }], 2, ''],
    ['error', [{ phase: 'downloading' }, { phase: 'error', error: 'disk full' }], 2, '下载失败：disk full'],
    ['error without a reason', [{ phase: 'downloading' }, { phase: 'error', error: '' }], 2, '下载失败：未知错误'],
    ['error told in the message', [{ phase: 'error', message: '校验失败' }], 1, '下载失败：校验失败'],
    ['a non-empty error', [{ phase: 'downloading', error: '磁盘已满' }], 1, '下载失败：磁盘已满'],
  ])('ends on %s, re-reads the status and says how it ended', async (_case, answers, polls, message) => {
    scriptPolls(answers);
    await runDownload(polls + 3);
    expect(bridge.callsOf('edge_models_download_status')).toHaveLength(polls);
    expect(bridge.callsOf('edge_models_status').length > 0).toBe(true);
    expect(model.state.get()).toMatchObject({ edgeBusy: false, downloading: false, edgeMessage: message, edgeOk: false });
  });

  it('keeps polling through idle answers and ends after ten in a row with a message', async () => {
    scriptPolls([{ phase: 'idle' }, { phase: 'downloading', percent: 10 }, {}]);
    await runDownload(DOWNLOAD_IDLE_LIMIT + 5);
    // One idle, one downloading (the count starts again), then ten idles (an absent phase is idle).
    expect(bridge.callsOf('edge_models_download_status')).toHaveLength(2 + DOWNLOAD_IDLE_LIMIT);
    expect(model.state.get().edgeMessage).toBe(DOWNLOAD_NEVER_STARTED_TEXT);
    expect(model.state.get()).toMatchObject({ edgeBusy: false, downloading: false, progress: { phase: 'idle' } });
  });

  it('shows the progress while downloading and stops on a failed poll', async () => {
    bridge.answer('edge_models_download', {});
    let polls = 0;
    bridge.answer('edge_models_download_status', () => {
      polls += 1;
      if (polls === 2) throw 'Daemon HTTP GET /edge-models/download/status 500 Internal Server Error';
      return { phase: 'extracting', total: 10, done: 5, percent: 50 };
    });
    const running = model.downloadEdgeModels();
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state.get()).toMatchObject({
      edgeBusy: true,
      downloading: true,
      progress: { phase: 'downloading', message: '开始下载（可断点续传）' },
    });
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS);
    expect(model.state.get().progress).toMatchObject({ phase: 'extracting', percent: 50 });
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS);
    await running;
    expect(model.state.get().edgeMessage).toBe('下载失败：Daemon HTTP GET /edge-models/download/status 500 Internal Server Error');
    expect(model.state.get()).toMatchObject({ edgeBusy: false, downloading: false });
  });
});

describe('collections', () => {
  it('exports by the id, else by the name, to the folder and the file name of the rule', async () => {
    bridge
      .answerBuiltin('dialog:open', '/home/u/out')
      .answer('mkflow_collection_export', (args) => ({ ok: true, path: args.dest ?? '' }));
    await model.exportCollection({ id: 'c1', name: '日常/任务 1', description: '', flows: [] });
    await model.exportCollection({ name: 'no id', description: '', flows: [] });
    expect(bridge.callsOf('mkflow_collection_export').map((call) => call.args)).toEqual([
      { id: 'c1', dest: '/home/u/out/日常_任务_1.mkflow-collection.zip' },
      { id: 'no id', dest: '/home/u/out/no_id.mkflow-collection.zip' },
    ]);
    const dialog = bridge.callsOf('dialog:open')[0].args.options;
    expect(dialog).toMatchObject({ title: '导出轨迹合集', directory: true, multiple: false });
    expect(model.state.get()).toMatchObject({
      collectionsBusy: false,
      collectionStatus: '已导出合集：/home/u/out/no_id.mkflow-collection.zip',
    });
  });

  it.each([
    ['an answer without ok', { ok: false }, '导出失败：未知错误'],
    ['an answer with an error', { ok: false, error: '磁盘已满' }, '导出失败：磁盘已满'],
  ])('reports %s', async (_case, answer, status) => {
    bridge.answerBuiltin('dialog:open', '/out').answer('mkflow_collection_export', answer);
    await model.exportCollection({ id: 'c1', name: 'n', description: '', flows: [] });
    expect(model.state.get().collectionStatus).toBe(status);
  });

  it('sends nothing when the export dialog is cancelled', async () => {
    bridge.answerBuiltin('dialog:open', null);
    await model.exportCollection({ id: 'c1', name: 'n', description: '', flows: [] });
    expect(bridge.callsOf('mkflow_collection_export')).toHaveLength(0);
    expect(model.state.get()).toMatchObject({ collectionsBusy: false, collectionStatus: '' });
  });

  it('saves a new collection without an id, closes the editor and reloads the list', async () => {
    bridge.answer('mkflow_collection_save', { ok: true }).answer('mkflow_collection_list', {
      collections: [{ id: 'c9', name: '早报', description: '', flows: [] }],
    });
    model.newCollection();
    model.editFields({ name: ' 早报 ' });
    model.toggleCollectionFlow('login', true);
    model.describeFlow('login', ' 登录 ');
    await model.saveCollection();
    expect(bridge.callsOf('mkflow_collection_save')[0].args).toStrictEqual({
      collection: { name: '早报', description: '', flows: [{ flow: 'login', description: '登录' }] },
    });
    expect(model.state.get()).toMatchObject({ editing: null, collectionStatus: '合集已保存' });
    expect(model.state.get().collections.map((c) => c.id)).toEqual(['c9']);
  });

  it('keeps the editor open when the save fails', async () => {
    bridge.fail('mkflow_collection_save', 'Daemon HTTP /mkflow/collection/save 500 Internal Server Error');
    model.newCollection();
    model.editFields({ name: 'n' });
    await model.saveCollection();
    expect(model.state.get().editing).not.toBeNull();
    expect(model.state.get().collectionStatus).toBe('保存失败：Daemon HTTP /mkflow/collection/save 500 Internal Server Error');
  });
});

describe('flows', () => {
  it.each<[string, (m: MkflowTabModel) => Promise<void>, string, string, Record<string, unknown>]>([
    ['a flow', (m) => m.deleteFlow('f1', '打开日报'), '确定删除 mkflow「打开日报」？此操作不可恢复。', 'mkflow_delete', { flow: 'f1' }],
    [
      'a collection',
      (m) => m.deleteCollection({ id: 'c1', name: '周报合集', description: '', flows: [] }),
      '确定删除合集「周报合集」？此操作不可恢复。',
      'mkflow_collection_delete',
      { id: 'c1' },
    ],
  ])("deletes %s only once the page's own box is confirmed, naming it in the question", async (_case, remove, question, command, args) => {
    bridge
      .answer('mkflow_delete', { ok: true })
      .answer('mkflow_list', { flows: [] })
      .answer('mkflow_collection_delete', { ok: true })
      .answer('mkflow_collection_list', { collections: [] });
    let removing = remove(model);
    const asked = await answerBox(CANCEL_TEXT);
    await removing;
    expect(asked).toMatchObject({ kind: 'confirm', text: question });
    expect(bridge.callsOf(command)).toHaveLength(0);
    removing = remove(model);
    await answerBox(OK_TEXT);
    await removing;
    expect(bridge.callsOf(command).map((c) => c.args)).toEqual([args]);
  });

  it.each([
    ['an answer with an error', { ok: false, error: '不是有效的流程包' }, '不是有效的流程包'],
    ['an answer without one', { ok: false }, '导入失败'],
  ])('puts an import refused with %s on the error line', async (_case, answer, line) => {
    bridge.answerBuiltin('dialog:open', '/tmp/a.zip').answer('mkflow_import_zip', answer);
    await model.importFlowPackage();
    expect(model.errorLine.text).toBe(line);
    expect(model.state.get().flowsBusy).toBe(false);
  });

  it("tells of a successful import in the page's own box and reloads the flows once it is dismissed", async () => {
    bridge
      .answerBuiltin('dialog:open', '/tmp/a.zip')
      .answer('mkflow_import_zip', { ok: true, name: '打开日报' })
      .answer('mkflow_list', { flows: [] });
    const importing = model.importFlowPackage();
    const shown = await waitForBox();
    expect(shown).toMatchObject({ kind: 'notice', text: '已导入 mkflow：打开日报', buttons: [OK_TEXT] });
    expect(bridge.callsOf('mkflow_list')).toHaveLength(0);
    await answerBox(OK_TEXT);
    await importing;
    expect(bridge.callsOf('mkflow_list')).toHaveLength(1);
    expect(model.state.get().flowsBusy).toBe(false);
  });
});

describe('edge message from the timed status read', () => {
  it('keeps the reason a download failed over a failed read, telling the read beside it until a read succeeds', async () => {
    scriptPolls([{ phase: 'error', error: 'disk full' }]);
    await runDownload(3);
    expect(model.state.get().edgeMessage).toBe('下载失败：disk full');

    bridge.fail('edge_models_status', 'Agent 服务不可用');
    await model.loadEdgeModelStatus();
    expect(model.state.get().edgeMessage).toBe('下载失败：disk full');
    expect(model.state.get().edgeReadError).toBe('环境检查失败：Agent 服务不可用');

    bridge.answer('edge_models_status', { gguf_ready: false, issues: ['1.5B 文本模型未下载'] });
    await model.loadEdgeModelStatus();
    expect(model.state.get()).toMatchObject({ edgeMessage: '下载失败：disk full', edgeReadError: '' });
  });

  it("replaces a check's verdict with what each later read says, and leaves an enable's message to the next action", async () => {
    bridge.fail('edge_models_status', 'Agent 服务不可用');
    await model.probeEdgeEnvironment();
    expect(model.state.get().edgeMessage).toBe('检查失败：Agent 服务不可用');
    await model.loadEdgeModelStatus();
    expect(model.state.get()).toMatchObject({ edgeMessage: '', edgeReadError: '环境检查失败：Agent 服务不可用' });
    bridge.answer('edge_models_status', { ...READY, enabled: false });
    await model.loadEdgeModelStatus();
    expect(model.state.get()).toMatchObject({ edgeMessage: '检查完成：边缘模型未启用', edgeOk: false, edgeReadError: '' });

    bridge.answer('edge_models_enable', { ok: true }).fail('edge_models_status', 'connection refused');
    await model.enableEdgeModels();
    expect(model.state.get()).toMatchObject({ edgeMessage: '已启用边缘模型', edgeOk: true });
    expect(model.state.get().edgeReadError).toBe('环境检查失败：connection refused');
  });
});

describe('the failed-read line and the environment check', () => {
  it.each([
    ['a check that finds issues takes the line away', { issues: ['缺少 OCR'] }, '检查完成：缺少 OCR', ''],
    ['a check that finds all ready takes the line away', READY, '检查完成：环境已就绪', ''],
    ['a check that fails leaves the line', null, '检查失败：connection refused', '环境检查失败：Agent 服务不可用'],
  ])('%s', async (_case, answer, message, readError) => {
    bridge.fail('edge_models_status', 'Agent 服务不可用');
    await model.loadEdgeModelStatus();
    expect(model.state.get().edgeReadError).toBe('环境检查失败：Agent 服务不可用');

    if (answer === null) bridge.fail('edge_models_status', 'connection refused');
    else bridge.answer('edge_models_status', answer);
    await model.probeEdgeEnvironment();
    expect(model.state.get()).toMatchObject({ edgeMessage: message, edgeReadError: readError });
  });
});

describe('status lines say how the operation went', () => {
  it.each([
    ['a check that finds issues', { issues: ['缺少 llama.cpp', '缺少 OCR'] }, '检查完成：缺少 llama.cpp；缺少 OCR', false],
    ['a check that finds all ready', READY, '检查完成：环境已就绪', true],
    ['a check that finds no issue but nothing downloaded', { issues: [] }, '检查完成：1.5B 文本模型未下载；1.5B 文本运行时缺失；4B 视觉模型未下载；4B 视觉运行时缺失；边缘模型未启用', false],
    ['a check where vision is optional and the text model is ready', { ...READY, vision_ready: false, vision_runtime: false, vision_optional: true }, '检查完成：环境已就绪', true],
  ])('%s', async (_case, answer, text, ok) => {
    bridge.answer('edge_models_status', answer);
    await model.probeEdgeEnvironment();
    expect(model.state.get()).toMatchObject({ edgeMessage: text, edgeOk: ok });
  });

  it('colours a saved record mode as a success and a refused one as a failure', async () => {
    bridge.answer('save_mkflow_config', null);
    await model.saveRecordMode();
    expect(model.state.get()).toMatchObject({ recordModeMessage: '录制模式已保存，重新打开Zavad后生效', recordModeOk: true });
    bridge.fail('save_mkflow_config', 'disk full');
    await model.saveRecordMode();
    expect(model.state.get()).toMatchObject({ recordModeMessage: '保存失败：disk full', recordModeOk: false });
  });
});

describe('record mode and its unsaved-edit mark', () => {
  async function reloadWith(mode: unknown): Promise<void> {
    bridge.answer('get_mkflow_config', { record_mode: mode as string });
    await model.loadRecordMode();
  }

  it('keeps an unsaved choice over reloads, follows the stored mode once the choice is taken back, and ignores unknown modes', async () => {
    await reloadWith('trace');
    model.chooseRecordMode('template');
    expect(model.recordMode.dirty).toBe(true);
    await reloadWith('trace');
    expect(model.recordMode.form).toBe('template');
    model.chooseRecordMode('trace');
    expect(model.recordMode.dirty).toBe(false);
    await reloadWith('template');
    expect(model.recordMode.form).toBe('template');
    await reloadWith('mcp');
    expect(model.recordMode.form).toBe('template');
    bridge.fail('get_mkflow_config', 'daemon down');
    await model.loadRecordMode();
    expect(model.recordMode.form).toBe('template');
  });

  it('clears the mark with the save and follows the stored mode afterwards', async () => {
    await reloadWith('trace');
    model.chooseRecordMode('template');
    bridge.answer('save_mkflow_config', null);
    await model.saveRecordMode();
    expect(bridge.callsOf('save_mkflow_config')[0]!.args).toEqual({ recordMode: 'template' });
    expect(model.recordMode.dirty).toBe(false);
    await reloadWith('trace');
    expect(model.recordMode.form).toBe('trace');
  });
});

import { describe, expect, it } from 'vitest';
import type { Candidate } from './mentions';
import {
  appendImageMentions,
  applyCandidate,
  collectMentions,
  detectTrigger,
  flowSyncText,
  imageCandidates,
  parseSlashCommand,
  slashCandidates,
} from './mentions';

const A = { name: 'a.png', path: '/home/u/.ruzo-vuzuz/uploads/1.png' };
const B = { name: 'b.png', path: '/home/u/.ruzo-vuzuz/uploads/2.png' };

describe('detectTrigger', () => {
  it('finds the completion before the caret; the trigger further left wins', () => {
    const cases: { text: string; caret?: number; want: ReturnType<typeof detectTrigger> }[] = [
      { text: 'see @sr', want: { completion: 'mention', query: 'sr', anchor: 4 } },
      { text: '@', want: { completion: 'mention', query: '', anchor: 0 } },
      { text: 'mail a@b', want: { completion: 'mention', query: 'b', anchor: 6 } },
      { text: 'x @a/b', want: { completion: 'mention', query: 'a/b', anchor: 2 } },
      { text: 'a/b', want: { completion: 'slash', query: 'b', anchor: 1 } },
      { text: '/da run it', caret: 3, want: { completion: 'slash', query: 'da', anchor: 0 } },
      { text: '/log.in-x_1', want: { completion: 'slash', query: 'log.in-x_1', anchor: 0 } },
      { text: '/col:', want: null },
      { text: '@a b', want: null },
      { text: 'plain text', want: null },
      { text: '/a @b', want: { completion: 'mention', query: 'b', anchor: 3 } },
    ];
    for (const c of cases) expect(detectTrigger(c.text, c.caret ?? c.text.length), c.text).toEqual(c.want);
  });
});

describe('applyCandidate', () => {
  const flow = (insert: string, kind: Candidate['kind']): Candidate => ({ kind, key: insert, label: insert, note: null, insert });
  it('replaces trigger and query with the inserted text and a blank; flows drop the leading blanks after the caret', () => {
    const cases = [
      { text: 'see @sr', anchor: 4, at: 7, c: flow('@src/app.ts', 'file'), want: 'see @src/app.ts ', caret: 16 },
      { text: '/da run it', anchor: 0, at: 3, c: flow('/col:daily', 'collection'), want: '/col:daily run it', caret: 11 },
      { text: '/lo   go', anchor: 0, at: 3, c: flow('/login', 'flow'), want: '/login go', caret: 7 },
      { text: '@a  tail', anchor: 0, at: 2, c: flow('@a.png', 'image'), want: '@a.png   tail', caret: 7 },
    ];
    for (const c of cases) {
      expect(applyCandidate(c.text, c.anchor, c.at, c.c), c.text).toEqual({ text: c.want, caret: c.caret });
    }
  });
});

describe('candidates', () => {
  it('lists images whose name holds the query, any case; all for an empty query', () => {
    expect(imageCandidates([A, B], '').map((c) => c.label)).toEqual(['a.png', 'b.png']);
    expect(imageCandidates([A, B], 'B.P').map((c) => c.insert)).toEqual(['@b.png']);
    expect(imageCandidates([A, B], 'zzz')).toEqual([]);
  });

  it('puts collections before flows and filters both by name or id', () => {
    const collections = [
      { id: 'c1', name: 'daily', description: '', flows: [{ flow: 'a' }, { flow: 'b' }] },
      { id: 'weekly-id', name: '周报', description: '', flows: [], flow_count: 5 },
    ];
    const flows = [
      { name: 'login', display_name: '登录', steps: 4, mode: 'trace', event_count: 9 },
      { name: 'daily_export', display_name: '', steps: 2, mode: 'trace', event_count: 3 },
    ];
    const all = slashCandidates(collections, flows, '');
    expect(all.map((c) => [c.kind, c.label, c.note, c.insert])).toEqual([
      ['collection', 'daily', ' 2条轨迹', '/col:daily'],
      ['collection', '周报', ' 5条轨迹', '/col:周报'],
      ['flow', '登录', ' 4步', '/login'],
      ['flow', 'daily_export', ' 2步', '/daily_export'],
    ]);
    expect(slashCandidates(collections, flows, 'DAILY').map((c) => c.insert)).toEqual(['/col:daily', '/daily_export']);
    expect(slashCandidates(collections, flows, 'weekly').map((c) => c.insert)).toEqual(['/col:周报']);
    expect(slashCandidates(collections, flows, '登').map((c) => c.insert)).toEqual(['/login']);
  });
});

describe('collectMentions', () => {
  it('resolves mentions to workspace files and attached images, mentioned images first', () => {
    const cases = [
      {
        text: 'fix @a.png and @src/x.ts @src/x.ts',
        workspace: 'C:/proj/',
        images: [A, B],
        want: { filePaths: ['C:/proj/src/x.ts'], imagePaths: [A.path, B.path] },
      },
      {
        text: '@b.png then @a.png',
        workspace: '',
        images: [A, B],
        want: { filePaths: [], imagePaths: [B.path, A.path] },
      },
      { text: 'look @nothing.ts', workspace: '', images: [], want: { filePaths: [], imagePaths: [] } },
      {
        text: 'see @1.png',
        workspace: '',
        images: [{ name: 'shot.png', path: '/up/1.png' }],
        want: { filePaths: [], imagePaths: ['/up/1.png'] },
      },
      {
        text: '@//deep//a.md',
        workspace: '  /w//  ',
        images: [],
        want: { filePaths: ['/w/deep/a.md'], imagePaths: [] },
      },
    ];
    for (const c of cases) expect(collectMentions(c.text, c.workspace, c.images), c.text).toEqual(c.want);
  });
});

describe('parseSlashCommand', () => {
  it('recognises flow and collection commands and nothing else', () => {
    const cases: { text: string; want: ReturnType<typeof parseSlashCommand> }[] = [
      { text: '/login 快速登录', want: { flow: 'login', prompt: '快速登录', isCollection: false } },
      { text: '/col:daily', want: { flow: 'daily', prompt: '', isCollection: true } },
      { text: '  /a.b-c:d  ', want: { flow: 'a.b-c:d', prompt: '', isCollection: false } },
      { text: '/col:', want: { flow: '', prompt: '', isCollection: true } },
      { text: '/run 第一行\n第二行 ', want: { flow: 'run', prompt: '第一行\n第二行', isCollection: false } },
      { text: '/ login', want: null },
      { text: '/a/b', want: null },
      { text: '/登录', want: null },
      { text: 'login', want: null },
    ];
    for (const c of cases) expect(parseSlashCommand(c.text), JSON.stringify(c.text)).toEqual(c.want);
  });
});

describe('flowSyncText and pasted mentions', () => {
  it('writes the synchronisation text with the prompt or its default', () => {
    const instruction = '请与大模型任务同步协同：结合当前屏幕与 mkflow 步骤，推理下一步操作并给出简短指导。';
    expect(flowSyncText('login', ' 快速登录 ')).toBe(`[mkflow:login] 快速登录\n\n${instruction}`);
    expect(flowSyncText('login', '')).toBe(`[mkflow:login] 按流程完成自动化操作\n\n${instruction}`);
  });

  it('appends "@name" mentions with the blanks they need', () => {
    const img = { name: 'image.png', path: '/u/1.png' };
    expect(appendImageMentions('hi', [img])).toBe('hi @image.png ');
    expect(appendImageMentions('', [img])).toBe('@image.png ');
    expect(appendImageMentions('hi ', [img, { name: 'b.png', path: '/u/2.png' }])).toBe('hi @image.png @b.png ');
    expect(appendImageMentions('hi', [])).toBe('hi');
  });
});

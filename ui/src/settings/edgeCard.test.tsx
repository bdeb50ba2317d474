// The edge-model card as the user reads it: the status lines and the
// verdict beside them come from the same answer at every step, whichever
// read (the user's check or the timed reload) came last.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../testing/fakeBridge';
import { installFakeBridge } from '../testing/fakeBridge';
import { advance, screenHostWithFakeTimers, settle } from '../testing/screenHost';
import { answerRunningSystem } from '../testing/settingsTestSupport';
import { RELOAD_INTERVAL_MS } from './settingsFrame';
import { createSettingsModels, SettingsScreen } from './SettingsWindow';

const host = screenHostWithFakeTimers();

const SERVER_ERROR = 'Daemon HTTP GET /edge-models/status 500 Internal Server Error';
const REFUSED = 'Daemon HTTP GET /edge-models/status 404 Not Found';
const READY = { gguf_ready: true, gguf_runtime: true, vision_ready: true, vision_runtime: true, enabled: true, issues: [] };
const NOTHING_YET = { gguf_ready: false, gguf_runtime: true, vision_ready: false, vision_runtime: false, enabled: false, issues: [] };
const MISSING_FILES = { ...NOTHING_YET, issues: ['缺少模型文件'] };

const LINES_READY = ['1.5B 文本：已就绪（运行时 可用）', '4B 视觉：已就绪（运行时 可用）', '已启用：是'];
const LINES_MISSING = ['1.5B 文本：未下载（运行时 可用）', '4B 视觉：未下载（运行时 缺失）', '已启用：否'];
const LINES_INITIAL = ['1.5B 文本：未下载（运行时 缺失）', '4B 视觉：未下载（运行时 缺失）', '已启用：否'];

interface Card {
  lines: string[];
  /** The check's verdict or an action's message, with its colour. */
  message: { text: string; ok: boolean } | null;
  readError: string | null;
  issues: string[];
  ready: boolean;
}

function card(): Card {
  const part = (id: string) => host.root.querySelector<HTMLElement>(`[data-testid="mkflow-edge-card"] [data-testid="${id}"]`);
  const message = part('edge-message');
  return {
    lines: Array.from(host.root.querySelectorAll('[data-testid="edge-status"] .edge-line')).map((e) => e.textContent ?? ''),
    message: message === null ? null : { text: message.textContent ?? '', ok: message.classList.contains('ok') },
    readError: part('edge-read-error')?.textContent ?? null,
    issues: Array.from(host.root.querySelectorAll('[data-testid="edge-issues"] li')).map((e) => e.textContent ?? ''),
    ready: part('edge-ready') !== null,
  };
}

/** Whatever says "ready" on the card is borne out by its lines, and by the last answer. */
function expectNoContradiction(shown: Card): void {
  const saysReady = shown.ready || (shown.message?.text ?? '').includes('环境已就绪') || shown.message?.ok === true;
  const linesReady = shown.lines.every((line) => line.includes('已就绪') || line === '已启用：是');
  if (saysReady) expect(linesReady).toBe(true);
  if (shown.message?.text.includes('环境已就绪')) expect(shown.readError).toBeNull();
  const failureShown = shown.readError !== null || (shown.message?.text ?? '').startsWith('检查失败');
  if (failureShown) expect(shown.ready).toBe(false);
}

async function mountTab(): Promise<FakeBridge> {
  const bridge = answerRunningSystem(installFakeBridge()).answer('get_capture_status', { backend: 'screen' });
  bridge.fail('edge_models_status', SERVER_ERROR);
  const models = createSettingsModels();
  models.frame.selectTab('mkflow');
  act(() => render(<SettingsScreen models={models} />, host.root));
  await settle();
  return bridge;
}

function clickCheck(): Promise<void> {
  return act(() => host.root.querySelector<HTMLButtonElement>('[data-testid="edge-probe"]')!.click());
}

/** A step: what the daemon answers the status read (an object, or the shell's failure text), who reads, what the card shows. */
type Step = [string, Record<string, unknown> | string, 'check' | 'timed read', Card];

describe('the edge-model card', () => {
  it.each<[string, Step[]]>([
    [
      'a ready check',
      [
        ['a failed read', SERVER_ERROR, 'timed read', { lines: LINES_INITIAL, message: null, readError: '环境检查失败：服务暂时不可用（500）', issues: [], ready: false }],
        ['a good check', READY, 'check', { lines: LINES_READY, message: { text: '检查完成：环境已就绪', ok: true }, readError: null, issues: [], ready: true }],
        [
          'a bad read',
          MISSING_FILES,
          'timed read',
          { lines: LINES_MISSING, message: { text: '检查完成：缺少模型文件', ok: false }, readError: null, issues: ['缺少模型文件'], ready: false },
        ],
        [
          'a failed read',
          SERVER_ERROR,
          'timed read',
          { lines: LINES_MISSING, message: null, readError: '环境检查失败：服务暂时不可用（500）', issues: ['缺少模型文件'], ready: false },
        ],
      ],
    ],
    [
      'a check that finds the models missing without an issue',
      [
        ['a failed read', SERVER_ERROR, 'timed read', { lines: LINES_INITIAL, message: null, readError: '环境检查失败：服务暂时不可用（500）', issues: [], ready: false }],
        [
          'a check',
          NOTHING_YET,
          'check',
          {
            lines: LINES_MISSING,
            message: { text: '检查完成：1.5B 文本模型未下载；4B 视觉模型未下载；4B 视觉运行时缺失；边缘模型未启用', ok: false },
            readError: null,
            issues: [],
            ready: false,
          },
        ],
        ['a ready read', READY, 'timed read', { lines: LINES_READY, message: { text: '检查完成：环境已就绪', ok: true }, readError: null, issues: [], ready: true }],
        ['a failed read', SERVER_ERROR, 'timed read', { lines: LINES_READY, message: null, readError: '环境检查失败：服务暂时不可用（500）', issues: [], ready: false }],
      ],
    ],
    [
      'a good status, then a refused check and a refused read',
      [
        ['a ready read', READY, 'timed read', { lines: LINES_READY, message: null, readError: null, issues: [], ready: true }],
        ['a refused check', REFUSED, 'check', { lines: LINES_READY, message: { text: '检查失败：服务拒绝了请求（404）', ok: false }, readError: null, issues: [], ready: false }],
        ['a ready read', READY, 'timed read', { lines: LINES_READY, message: { text: '检查完成：环境已就绪', ok: true }, readError: null, issues: [], ready: true }],
        ['a refused read', REFUSED, 'timed read', { lines: LINES_READY, message: null, readError: '环境检查失败：服务拒绝了请求（404）', issues: [], ready: false }],
      ],
    ],
  ])('agrees with itself through %s', async (_case, steps) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const bridge = await mountTab();
    for (const [step, answer, read, expected] of steps) {
      if (typeof answer === 'string') bridge.fail('edge_models_status', answer);
      else bridge.answer('edge_models_status', answer);
      if (read === 'check') {
        await clickCheck();
        await settle();
      } else {
        await advance(RELOAD_INTERVAL_MS);
      }
      const shown = card();
      expect({ step, ...shown }).toEqual({ step, ...expected });
      expectNoContradiction(shown);
    }
    // The shell's own words went to the console, not to the card.
    expect(logged.mock.calls.some((call) => call.includes(SERVER_ERROR))).toBe(true);
    expect(host.root.textContent).not.toContain('Daemon HTTP');
  });
});

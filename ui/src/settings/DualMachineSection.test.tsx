import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import type { FakeBridge } from '../testing/fakeBridge';
import { installFakeBridge } from '../testing/fakeBridge';
import { advance, screenHostWithFakeTimers, settle } from '../testing/screenHost';
import { RELOAD_INTERVAL_MS } from './settingsFrame';
import { createSettingsModels, SettingsScreen } from './SettingsWindow';
import type { SettingsModels } from './SettingsWindow';
import { answerRunningSystem, dualMachineRecord } from '../testing/settingsTestSupport';

const host = screenHostWithFakeTimers();

function q<T extends HTMLElement = HTMLElement>(testId: string): T | null {
  return host.root.querySelector<T>(`[data-testid="${testId}"]`);
}

/** The settings screen on the macro-flow tab, with the capture stopped and the stored form switched off. */
let mounted: SettingsModels;

function models(): SettingsModels {
  return mounted;
}

async function mountTab(script: (bridge: FakeBridge) => void = () => undefined): Promise<FakeBridge> {
  const bridge = answerRunningSystem(installFakeBridge()).answer('get_capture_status', { backend: 'screen' });
  script(bridge);
  mounted = createSettingsModels();
  mounted.frame.selectTab('mkflow');
  act(() => render(<SettingsScreen models={mounted} />, host.root));
  await settle();
  return bridge;
}

async function toggle(on: boolean): Promise<void> {
  const box = q<HTMLInputElement>('dm-toggle')!;
  await act(() => {
    box.checked = on;
    box.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

async function type(testId: string, text: string): Promise<void> {
  const input = q<HTMLInputElement>(testId)!;
  await act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function click(testId: string): Promise<void> {
  await act(() => q(testId)!.click());
  await settle();
}

describe('dual-machine switch and fields', () => {
  it('shows both sections with the network HID when on, and sets the back ends back when off', async () => {
    const bridge = await mountTab((b) => b.answer('save_dual_machine_config', null));
    expect(q('dm-capture-section')).toBeNull();
    await toggle(true);
    expect(q('dm-capture-section')).not.toBeNull();
    expect(q('dm-hid-section')).not.toBeNull();
    expect(q<HTMLSelectElement>('dm-hid-backend')!.value).toBe('hid_net');
    expect(q('dm-hid-host')).not.toBeNull();
    expect(q('dm-hid-serial')).toBeNull();
    await toggle(false);
    expect(q('dm-capture-section')).toBeNull();
    // Off, the save button is hidden with the sections; the form still goes out whole.
    const save = models().mkflow.dualMachine.save();
    await settle();
    await save;
    const sent = bridge.callsOf('save_dual_machine_config')[0].args as { capture: { backend: string }; actuator: { backend: string } };
    expect([sent.capture.backend, sent.actuator.backend]).toEqual(['screen', 'software']);
  });

  it('stores 0 for an emptied number field and sends it with the save', async () => {
    const bridge = await mountTab((b) => b.answer('save_dual_machine_config', null));
    await toggle(true);
    await type('dm-width', '');
    await type('dm-hid-port', '');
    await type('dm-screen-width', '2560');
    await click('dm-save');
    const sent = bridge.callsOf('save_dual_machine_config')[0].args as {
      capture: Record<string, unknown>;
      actuator: Record<string, unknown>;
    };
    expect(sent.capture).toMatchObject({ width: 0, height: 1080, backend: 'capture_card', roi: [] });
    expect(sent.actuator).toMatchObject({ hid_port: 0, screen_width: 2560, backend: 'hid_net' });
    expect(q('dm-message')!.textContent).toBe('已保存，重启服务后生效');
  });

  it('keeps a switched-on, unsaved form through the timed reload', async () => {
    await mountTab();
    await toggle(true);
    await advance(RELOAD_INTERVAL_MS);
    await settle();
    expect(q<HTMLInputElement>('dm-toggle')!.checked).toBe(true);
    expect(q('dm-capture-section')).not.toBeNull();
  });

  it('follows the stored form at the reload once a save sent it', async () => {
    let stored = 'screen';
    const bridge = await mountTab((b) =>
      b
        .answer('save_dual_machine_config', (args) => {
          stored = (args.capture as { backend: string }).backend;
          return null;
        })
        .answer('get_dual_machine_config', () => dualMachineRecord(stored)),
    );
    await toggle(true);
    await click('dm-save');
    stored = 'screen'; // changed behind the screen's back: the reload shows it now
    await advance(RELOAD_INTERVAL_MS);
    await settle();
    expect(bridge.callsOf('save_dual_machine_config')).toHaveLength(1);
    expect(q('dm-capture-section')).toBeNull();
  });
});

describe('dual-machine switch turned off', () => {
  it('keeps the save row for an unsaved switch-off through three reloads, stores off, and shows off after the reload', async () => {
    let stored = dualMachineRecord('capture_card');
    stored.actuator.backend = 'hid_net';
    const bridge = await mountTab((b) =>
      b
        .answer('get_dual_machine_config', () => stored)
        .answer('save_dual_machine_config', (args) => {
          stored = args as unknown as typeof stored;
          return null;
        }),
    );
    expect(q<HTMLInputElement>('dm-toggle')!.checked).toBe(true);
    await toggle(false);
    for (let i = 0; i < 3; i += 1) await advance(RELOAD_INTERVAL_MS);
    await settle();
    expect(bridge.callsOf('get_dual_machine_config').length).toBeGreaterThanOrEqual(4);
    expect(q<HTMLInputElement>('dm-toggle')!.checked).toBe(false);
    expect(q('dm-capture-section')).toBeNull();
    expect(q('dm-unsaved')).not.toBeNull();
    // Nothing runs, so there is nothing to start or stop from here.
    expect(q('dm-start-stop')).toBeNull();
    await click('dm-save');
    const sent = bridge.callsOf('save_dual_machine_config')[0].args as { capture: { backend: string }; actuator: { backend: string } };
    expect([sent.capture.backend, sent.actuator.backend]).toEqual(['screen', 'software']);
    expect(q('dm-message')!.textContent).toBe('已保存，重启服务后生效');
    await advance(RELOAD_INTERVAL_MS);
    await settle();
    expect(q<HTMLInputElement>('dm-toggle')!.checked).toBe(false);
    expect(q('dm-unsaved')).toBeNull();
    // Stored off, nothing running and nothing unsaved: the row has nothing left to do.
    expect(q('dm-actions')).toBeNull();
  });

  it('offers the stop of a running capture with the switch off', async () => {
    const bridge = await mountTab((b) =>
      b
        .answer('get_dual_machine_config', dualMachineRecord('capture_card'))
        .answer('get_capture_status', { backend: 'capture_card' })
        .answer('stop_controlled_machine', {}),
    );
    await toggle(false);
    await advance(RELOAD_INTERVAL_MS);
    await settle();
    expect(q('dm-start-stop')!.textContent).toBe('停止被控机');
    await click('dm-start-stop');
    expect(bridge.callsOf('stop_controlled_machine')).toHaveLength(1);
    expect(bridge.callsOf('start_controlled_machine')).toHaveLength(0);
    expect(q('dm-message')!.textContent).toBe('被控机已停止，恢复本机截屏');
  });
});

describe('dual-machine tests and start', () => {
  it.each([
    ['a data address of an image', 'data:image/png;base64,iVBORw0KGgo=', '采集卡测试成功', true],
    ['any other text', 'javascript:alert(1)', '采集卡测试失败：返回的不是图片', false],
  ])('a capture test answered with %s', async (_case, answer, message, shown) => {
    const bridge = await mountTab((b) => b.answer('test_capture_device', answer));
    await toggle(true);
    await click('dm-test-capture');
    expect(bridge.callsOf('test_capture_device')[0].args).toEqual({ deviceIndex: 0 });
    expect(q('dm-message')!.textContent).toBe(message);
    expect(q<HTMLImageElement>('dm-preview-img')?.getAttribute('src') ?? null).toBe(shown ? answer : null);
  });

  it('clears an earlier image when a later test fails', async () => {
    let fail = false;
    await mountTab((b) =>
      b.answer('test_capture_device', () => {
        if (fail) throw '采集卡测试失败: no device';
        return 'data:image/png;base64,AAAA';
      }),
    );
    await toggle(true);
    await click('dm-test-capture');
    fail = true;
    await click('dm-test-capture');
    expect(q('dm-preview-img')).toBeNull();
    expect(q('dm-message')!.textContent).toBe('采集卡测试失败：采集卡测试失败: no device');
  });

  it.each([
    [{ ok: true }, '✅ 连接成功'],
    [{ ok: true, message: '已连接' }, '✅ 已连接'],
    [{ ok: false }, '❌ 连接失败'],
    [{ ok: false, error: '超时' }, '❌ 超时'],
  ])('the HID test answered %j reads %j', async (answer, message) => {
    const bridge = await mountTab((b) => b.answer('test_actuator', answer));
    await toggle(true);
    await click('dm-test-hid');
    expect(bridge.callsOf('test_actuator')[0].args).toEqual({
      backend: 'hid_net',
      hidHost: '192.168.1.50',
      hidPort: 8888,
      hidSerialPort: '/dev/tty.usbmodem12345',
    });
    const line = q('dm-hid-message')!;
    expect(line.textContent).toBe(message);
    expect(line.classList.contains(message.startsWith('✅') ? 'ok' : 'err')).toBe(true);
  });

  it('lists scanned devices and reports an empty scan', async () => {
    let devices = [{ index: 2, width: 1280, height: 720 }];
    await mountTab((b) => b.answer('list_capture_devices', () => ({ devices })));
    await toggle(true);
    expect(q('dm-device')!.textContent).toBe('设备 0（未检测到更多设备）');
    await click('dm-scan');
    expect(q('dm-device')!.textContent).toBe('设备 2 (1280x720)');
    expect(q('dm-message')!.textContent).toBe('扫描到 1 个设备');
    devices = [];
    await click('dm-scan');
    expect(q('dm-message')!.textContent).toBe('未扫描到设备，请确认采集卡已连接');
  });

  it('reads "未知错误" for a start answered ok false without an error, and keeps the machine stopped', async () => {
    const bridge = await mountTab((b) => b.answer('start_controlled_machine', { ok: false }));
    await toggle(true);
    expect(q('dm-start-stop')!.textContent).toBe('启动被控机');
    await click('dm-start-stop');
    expect(Object.keys(bridge.callsOf('start_controlled_machine')[0].args)).toEqual(['capture', 'actuator']);
    expect(q('dm-message')!.textContent).toBe('启动失败：未知错误');
    expect(q('dm-start-stop')!.textContent).toBe('启动被控机');
  });

  it('keeps the stop button after a failed stop', async () => {
    await mountTab((b) =>
      b.answer('get_capture_status', { backend: 'capture_card' }).fail('stop_controlled_machine', 'daemon down'),
    );
    await toggle(true);
    await click('dm-start-stop');
    expect(q('dm-message')!.textContent).toBe('停止失败：daemon down');
    expect(q('dm-start-stop')!.textContent).toBe('停止被控机');
  });

  it('puts a failed preview opening on the screen error line', async () => {
    await mountTab((b) => b.fail('open_capture_preview', 'window error'));
    await toggle(true);
    await click('dm-open-preview');
    expect(q('settings-error')!.textContent).toBe('window error');
    expect(q('dm-message')).toBeNull();
  });
});

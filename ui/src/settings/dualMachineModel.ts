// The dual-machine card's model: the form (with its unsaved-edit mark) and
// the capture state, both loaded by the macro-flow tab's reload; the switch,
// the field edits, the save, the device scan, the capture and HID tests,
// start and stop, and opening the preview. The card's messages, device list
// and test image live here too, so they survive tab switches.

import { errorText, invoke } from '../shared/bridge/client';
import type { ActuatorConfig, CaptureConfig, DualMachineConfig } from '../shared/records';
import { Store } from '../shared/store';
import type { ErrorLine } from './errorLine';
import { FormDraft } from './formDraft';
import type { TabModel } from './tabModel';

export interface CaptureDevice {
  index: number;
  width: number;
  height: number;
}

export interface DualMachineCardState {
  /** Whether the controlled machine's capture runs, as the daemon last said or a start or stop left it. */
  captureRunning: boolean;
  devices: CaptureDevice[];
  cardMessage: string;
  /**
   * The card message reports a save, start or stop: it stays readable with
   * the switch off (where it tells that "off" was stored or the capture
   * stopped), while the sections' own messages go with the sections.
   */
  messageFromActions: boolean;
  hidMessage: string;
  /** A `data:image/...` address of the last successful capture test, or empty. */
  testImage: string;
  saving: boolean;
  switching: boolean;
}

export function initialDualMachineCardState(): DualMachineCardState {
  return {
    captureRunning: false,
    devices: [],
    cardMessage: '',
    messageFromActions: false,
    hidMessage: '',
    testImage: '',
    saving: false,
    switching: false,
  };
}

/** The number a number field's text stands for; an emptied or unreadable field is 0. */
export function numberOfField(text: string): number {
  const value = Number(text);
  return Number.isFinite(value) ? Math.trunc(value) : 0;
}

export function isDualMachineOn(form: DualMachineConfig | null): boolean {
  return form !== null && form.capture.backend === 'capture_card';
}

function answerText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export class DualMachineModel implements TabModel {
  readonly state = new Store<DualMachineCardState>(initialDualMachineCardState());
  /** The stored settings being edited; none until the first load. */
  readonly draft = new FormDraft<DualMachineConfig | null>(null);

  constructor(readonly errorLine: ErrorLine) {}

  /** The stored settings, then the capture state; a failure of either leaves its state as it was. */
  async reload(): Promise<void> {
    try {
      this.draft.loaded(await invoke('get_dual_machine_config'));
    } catch {
      // The form stays as it is.
    }
    try {
      const capture = await invoke('get_capture_status');
      this.state.set({ captureRunning: capture?.backend === 'capture_card' });
    } catch {
      // Capture running keeps its last value.
    }
  }

  private form(): DualMachineConfig | null {
    return this.draft.form;
  }

  /** Merges fields into one section of the form as a user edit; nothing happens before it is loaded. */
  private mergeSection<S extends keyof DualMachineConfig>(section: S, fields: Partial<DualMachineConfig[S]>): void {
    const form = this.form();
    if (form !== null) this.draft.edit({ ...form, [section]: { ...form[section], ...fields } });
  }

  /** Turning on picks the capture card and the network HID; turning off goes back to the screen and software input. */
  setSwitch(on: boolean): void {
    if (this.form() === null) return;
    this.mergeSection('capture', { backend: on ? 'capture_card' : 'screen' });
    this.mergeSection('actuator', { backend: on ? 'hid_net' : 'software' });
  }

  editCapture(fields: Partial<CaptureConfig>): void {
    this.mergeSection('capture', fields);
  }

  editActuator(fields: Partial<ActuatorConfig>): void {
    this.mergeSection('actuator', fields);
  }

  async save(): Promise<void> {
    const form = this.form();
    if (form === null) return;
    this.state.set({ saving: true, cardMessage: '', messageFromActions: true });
    try {
      await invoke('save_dual_machine_config', { capture: form.capture, actuator: form.actuator });
      this.draft.saved(form);
      this.state.set({ messageFromActions: true, cardMessage: '已保存，重启服务后生效' });
    } catch (reason) {
      this.state.set({ messageFromActions: true, cardMessage: `保存失败：${errorText(reason)}` });
    } finally {
      this.state.set({ saving: false });
    }
  }

  async scanDevices(): Promise<void> {
    this.state.set({ cardMessage: '扫描摄像头/采集卡设备中…', messageFromActions: false });
    try {
      const answer = await invoke('list_capture_devices');
      const devices = Array.isArray(answer?.devices) ? answer.devices : [];
      this.state.set({
        devices,
        messageFromActions: false,
        cardMessage: devices.length > 0 ? `扫描到 ${devices.length} 个设备` : '未扫描到设备，请确认采集卡已连接',
      });
    } catch (reason) {
      this.state.set({ messageFromActions: false, cardMessage: `设备扫描失败：${errorText(reason)}` });
    }
  }

  async testCapture(): Promise<void> {
    const form = this.form();
    if (form === null) return;
    this.state.set({ cardMessage: '测试采集卡中…', messageFromActions: false, testImage: '' });
    try {
      const image = await invoke('test_capture_device', { deviceIndex: form.capture.device_index });
      // Only an image address may become the picture's source.
      if (typeof image !== 'string' || !image.startsWith('data:image/')) {
        this.state.set({ messageFromActions: false, cardMessage: '采集卡测试失败：返回的不是图片' });
        return;
      }
      this.state.set({ testImage: image, messageFromActions: false, cardMessage: '采集卡测试成功' });
    } catch (reason) {
      this.state.set({ messageFromActions: false, cardMessage: `采集卡测试失败：${errorText(reason)}` });
    }
  }

  async testHid(): Promise<void> {
    const form = this.form();
    if (form === null) return;
    const { backend, hid_host, hid_port, hid_serial_port } = form.actuator;
    this.state.set({ hidMessage: '测试 HID 连接中…' });
    try {
      const answer = await invoke('test_actuator', {
        backend,
        hidHost: hid_host,
        hidPort: hid_port,
        hidSerialPort: hid_serial_port,
      });
      if (answer?.ok === true) {
        const message = answerText(answer.message);
        this.state.set({ hidMessage: `✅ ${message !== '' ? message : '连接成功'}` });
      } else {
        const error = answerText(answer?.error);
        this.state.set({ hidMessage: `❌ ${error !== '' ? error : '连接失败'}` });
      }
    } catch (reason) {
      this.state.set({ hidMessage: `❌ ${errorText(reason)}` });
    }
  }

  /** The primary button: stops a running controlled machine, else starts it. */
  toggleControlledMachine(): Promise<void> {
    return this.state.get().captureRunning ? this.stop() : this.start();
  }

  private async start(): Promise<void> {
    const form = this.form();
    if (form === null) return;
    this.state.set({ switching: true, cardMessage: '正在启动被控机…', messageFromActions: true });
    try {
      const answer = await invoke('start_controlled_machine', { capture: form.capture, actuator: form.actuator });
      // The shell stored the form before it asked the daemon, whatever the daemon answered.
      this.draft.saved(form);
      if (answer?.ok === true) {
        this.state.set({ captureRunning: true, messageFromActions: true, cardMessage: '被控机已启动，采集卡设备运行中' });
      } else {
        const error = answerText(answer?.error);
        this.state.set({ captureRunning: false, messageFromActions: true, cardMessage: `启动失败：${error !== '' ? error : '未知错误'}` });
      }
    } catch (reason) {
      this.state.set({ captureRunning: false, messageFromActions: true, cardMessage: `启动失败：${errorText(reason)}` });
    } finally {
      this.state.set({ switching: false });
    }
  }

  private async stop(): Promise<void> {
    this.state.set({ switching: true, cardMessage: '正在停止被控机…', messageFromActions: true });
    try {
      await invoke('stop_controlled_machine');
      this.state.set({ captureRunning: false, messageFromActions: true, cardMessage: '被控机已停止，恢复本机截屏' });
    } catch (reason) {
      this.state.set({ messageFromActions: true, cardMessage: `停止失败：${errorText(reason)}` });
    } finally {
      this.state.set({ switching: false });
    }
  }

  async openPreview(): Promise<void> {
    try {
      await invoke('open_capture_preview');
    } catch (reason) {
      this.errorLine.set(errorText(reason));
    }
  }
}

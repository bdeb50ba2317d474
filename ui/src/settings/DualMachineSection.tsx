// The dual-machine card, the last card of the macro-flow tab: the switch,
// the capture-card and HID sections, the tests, start and stop, and save.

import { Field as LabelledField } from '../shared/Field';
import type { ComponentChildren } from 'preact';
import { useStore } from '../shared/store';
import type { DualMachineModel } from './dualMachineModel';
import { isDualMachineOn, numberOfField } from './dualMachineModel';
import { CardTitle } from './SettingsIcon';
import { UnsavedMark } from './UnsavedMark';
import './dualMachine.css';

function fieldText(event: Event): string {
  return (event.currentTarget as HTMLInputElement | HTMLSelectElement).value;
}

function Field({ label, wide, children }: { label: string; wide?: boolean; children: ComponentChildren }) {
  return (
    <LabelledField label={label} class={`dm-field${wide === true ? ' dm-field-select' : ''}`}>
      {children}
    </LabelledField>
  );
}

function NumberField({
  label,
  value,
  testId,
  onChange,
}: {
  label: string;
  value: number;
  testId: string;
  onChange: (value: number) => void;
}) {
  return (
    <Field label={label}>
      <input
        class="text-input"
        type="number"
        value={value}
        data-testid={testId}
        onInput={(e) => onChange(numberOfField(fieldText(e)))}
      />
    </Field>
  );
}

export function DualMachineSection({ model }: { model: DualMachineModel }) {
  const { form, dirty } = useStore(model.draft.state);
  const card = useStore(model.state);
  const { captureRunning } = card;
  const on = isDualMachineOn(form);
  // With the switch off the row stays while there is something to store or
  // a capture to stop: otherwise "off" could be neither saved nor acted on.
  const showActions = form !== null && (on || dirty || captureRunning);
  const showMessage = card.cardMessage !== '' && (on || showActions || card.messageFromActions);
  const primaryText = card.switching
    ? captureRunning
      ? '停止中…'
      : '启动中…'
    : captureRunning
      ? '停止被控机'
      : '启动被控机';

  return (
    <section class="status-card" data-testid="dual-machine-card">
      <CardTitle icon="monitor">双机模式（采集卡 + 无线 HID）</CardTitle>
      <p class="card-lead">打开后通过外部采集卡采集游戏机画面，无线 HID 硬件接管游戏机操作。大脑机桌面可同时操控游戏机。</p>
      <label class="switch-row dm-toggle">
        <span class="switch">
          <input
            type="checkbox"
            checked={on}
            data-testid="dm-toggle"
            onChange={(e) => {
              const box = e.currentTarget as HTMLInputElement;
              model.setSwitch(box.checked);
              // Before the form has loaded the box stays as the form says.
              box.checked = isDualMachineOn(model.draft.form);
            }}
          />
          <span class="switch-track" />
        </span>
        <span class="switch-label">{on ? '已开启' : '已关闭'}</span>
      </label>

      {form !== null && on && (
        <>
          <div class="dm-section" data-testid="dm-capture-section">
            <div class="dm-section-title">画面采集（采集卡）</div>
            <div class="dm-row">
              <Field label="采集卡设备" wide>
                <select
                  class="text-input"
                  value={String(form.capture.device_index)}
                  data-testid="dm-device"
                  onChange={(e) => model.editCapture({ device_index: numberOfField(fieldText(e)) })}
                >
                  {card.devices.length === 0 ? (
                    <option value="0">设备 0（未检测到更多设备）</option>
                  ) : (
                    card.devices.map((device) => (
                      <option value={String(device.index)} key={device.index}>
                        设备 {device.index} ({device.width}x{device.height})
                      </option>
                    ))
                  )}
                </select>
              </Field>
              <div class="dm-buttons">
                <button type="button" class="btn" data-testid="dm-test-capture" onClick={() => void model.testCapture()}>
                  测试采集卡
                </button>
                <button type="button" class="btn" data-testid="dm-scan" onClick={() => void model.scanDevices()}>
                  刷新设备列表
                </button>
                <button type="button" class="btn" data-testid="dm-open-preview" onClick={() => void model.openPreview()}>
                  打开预览窗口
                </button>
              </div>
            </div>
            <div class="dm-row">
              <NumberField label="分辨率宽" value={form.capture.width} testId="dm-width" onChange={(width) => model.editCapture({ width })} />
              <NumberField label="分辨率高" value={form.capture.height} testId="dm-height" onChange={(height) => model.editCapture({ height })} />
              <NumberField label="FPS" value={form.capture.fps} testId="dm-fps" onChange={(fps) => model.editCapture({ fps })} />
            </div>
            {card.testImage !== '' && (
              <img class="dm-preview-img" src={card.testImage} alt="采集卡预览" data-testid="dm-preview-img" />
            )}
          </div>

          <div class="dm-section" data-testid="dm-hid-section">
            <div class="dm-section-title">无线 HID（Pico W / 串口）</div>
            <div class="dm-row">
              <Field label="HID 后端" wide>
                <select
                  class="text-input"
                  value={form.actuator.backend}
                  data-testid="dm-hid-backend"
                  onChange={(e) => model.editActuator({ backend: fieldText(e) })}
                >
                  <option value="hid_net">无线 (WiFi/TCP)</option>
                  <option value="hid_serial">串口 (CDC)</option>
                </select>
              </Field>
              <div class="dm-buttons">
                <button type="button" class="btn" data-testid="dm-test-hid" onClick={() => void model.testHid()}>
                  测试 HID 连接
                </button>
              </div>
            </div>
            {form.actuator.backend === 'hid_net' ? (
              <div class="dm-row">
                <Field label="Pico W IP 地址">
                  <input
                    class="text-input"
                    type="text"
                    placeholder="192.168.1.50"
                    value={form.actuator.hid_host}
                    data-testid="dm-hid-host"
                    onInput={(e) => model.editActuator({ hid_host: fieldText(e) })}
                  />
                </Field>
                <NumberField
                  label="TCP 端口"
                  value={form.actuator.hid_port}
                  testId="dm-hid-port"
                  onChange={(hid_port) => model.editActuator({ hid_port })}
                />
              </div>
            ) : (
              <div class="dm-row">
                <Field label="串口路径">
                  <input
                    class="text-input"
                    type="text"
                    placeholder="/dev/tty.usbmodem12345"
                    value={form.actuator.hid_serial_port}
                    data-testid="dm-hid-serial"
                    onInput={(e) => model.editActuator({ hid_serial_port: fieldText(e) })}
                  />
                </Field>
              </div>
            )}
            <div class="dm-row">
              <NumberField
                label="游戏机屏幕宽"
                value={form.actuator.screen_width}
                testId="dm-screen-width"
                onChange={(screen_width) => model.editActuator({ screen_width })}
              />
              <NumberField
                label="游戏机屏幕高"
                value={form.actuator.screen_height}
                testId="dm-screen-height"
                onChange={(screen_height) => model.editActuator({ screen_height })}
              />
            </div>
            {card.hidMessage !== '' && (
              <p class={`dm-status ${card.hidMessage.startsWith('✅') ? 'ok' : 'err'}`} data-testid="dm-hid-message">
                {card.hidMessage}
              </p>
            )}
          </div>
        </>
      )}

      {showActions && (
        <div class="action-row" data-testid="dm-actions">
          {(on || captureRunning) && (
            <button
              type="button"
              class="btn primary"
              disabled={card.switching}
              data-testid="dm-start-stop"
              onClick={() => void model.toggleControlledMachine()}
            >
              {primaryText}
            </button>
          )}
          <button
            type="button"
            class="btn"
            disabled={card.saving}
            data-testid="dm-save"
            onClick={() => void model.save()}
          >
            {card.saving ? '保存中…' : '保存双机配置'}
          </button>
          <UnsavedMark dirty={dirty} testId="dm-unsaved" />
        </div>
      )}
      {showMessage && (
        <p class="dm-message" data-testid="dm-message">
          {card.cardMessage}
        </p>
      )}
    </section>
  );
}

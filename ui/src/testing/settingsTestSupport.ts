// Test support for the settings screen's tests: the records and scripted
// answers they share. Not part of the program.

import type { FakeBridge } from './fakeBridge';
import type { AgentSetupConfig, DualMachineConfig, ImConfig, ServicesStatus } from '../shared/records';

export const STATUS: ServicesStatus = {
  tts_running: true,
  tts_healthy: true,
  daemon_running: true,
  daemon_healthy: true,
  cursor_relay_running: false,
  cursor_online: false,
  socket_running: true,
  socket_host: '127.0.0.1',
  socket_port: 18765,
  socket_token: 'secret-socket-token',
  mcp_python: '/opt/zova/python/bin/python3',
  config_path: '/home/u/.ruzo-vuzuz/config.json',
  searxng: { ok: true, running: true, port: 18770 },
};

export const SETUP: AgentSetupConfig = {
  setup_completed: true,
  agent_mode: ' codex ',
  llm_base_url: 'https://api.deepseek.com/v1',
  llm_api_key: 'sk-stored',
  llm_model: 'deepseek-v4-flash',
  llm_vision: true,
  codex_bin: '/usr/bin/codex',
  codex_model: '',
  codex_timeout_sec: 1800,
};

export const IM: ImConfig = {
  reply_result: true,
  telegram: { enabled: false, token: '', allowed_chat_ids: [] },
  lark: { enabled: false, app_id: '', app_secret: '', connection_mode: 'websocket', verify_token: '' },
  dingtalk: { enabled: false, app_key: '', app_secret: '' },
  whatsapp: { enabled: false, verify_token: '', graph_token: '', phone_number_id: '' },
};

/** Every command the settings screen calls at mount and in a reload, answered as a running system would. */
/** A stored dual-machine record with the given capture backend. */
export function dualMachineRecord(captureBackend: string): DualMachineConfig {
  return {
    capture: { backend: captureBackend, device_index: 0, width: 1920, height: 1080, fps: 30, roi: [] },
    actuator: {
      backend: 'software',
      hid_host: '192.168.1.50',
      hid_port: 8888,
      hid_serial_port: '/dev/tty.usbmodem12345',
      screen_width: 1920,
      screen_height: 1080,
    },
  };
}

export function answerRunningSystem(bridge: FakeBridge): FakeBridge {
  return bridge
    .answer('get_service_status', STATUS)
    .answer('get_agent_setup_config', SETUP)
    .answer('mkflow_list', { flows: [{ name: 'login', display_name: '', steps: 3, mode: 'trace', event_count: 9 }] })
    .answer('mkflow_collection_list', { collections: [{ id: 'c1', name: '早报', description: '', flows: [] }] })
    .answer('get_mkflow_config', { record_mode: 'template' })
    .answer('get_dual_machine_config', dualMachineRecord('screen'))
    .answer('get_capture_status', { backend: 'capture_card' })
    .answer('edge_models_status', { ok: true, gguf_ready: true, issues: [] })
    .answer('get_im_config', IM)
    .answer('list_installed_webui_plugins', { plugins: [] });
}

/** Lets every pending promise chain run (the fake bridge answers on a later turn). */
export async function settle(): Promise<void> {
  for (let i = 0; i < 40; i += 1) await Promise.resolve();
}

// Records exchanged with the desktop shell and the daemon, as the pages read
// them. Keys stay snake_case: they are the wire form, not page state.

export type JsonPrimitive = string | number | boolean | null;
export type JsonValue = JsonPrimitive | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

/** A daemon answer passed on unchanged: the pages read the keys they know and tolerate any other. */
export type DaemonReply<Known extends object = Record<never, never>> = Partial<Known> & {
  [key: string]: unknown;
};

export interface ServicesStatus {
  tts_running: boolean;
  tts_healthy: boolean;
  daemon_running: boolean;
  daemon_healthy: boolean;
  cursor_relay_running: boolean;
  cursor_online: boolean;
  socket_running: boolean;
  socket_host: string;
  socket_port: number;
  socket_token: string;
  mcp_python: string;
  config_path: string;
  /** Whatever the daemon's health answer carried; the settings screen reads `running`, `disabled` and `port`. */
  searxng: JsonValue;
}

export interface AgentSetupConfig {
  setup_completed: boolean;
  agent_mode: string;
  llm_base_url: string;
  llm_api_key: string;
  llm_model: string;
  llm_vision: boolean;
  codex_bin: string;
  codex_model: string;
  codex_timeout_sec: number;
}

export interface AgentStep {
  step: string;
  message: string;
}

export interface AgentReply {
  ok: boolean;
  reply: string;
  steps: AgentStep[];
  task_id: string;
}

export interface AgentLogEntry {
  id: string;
  ts: number;
  task_id: string;
  step: string;
  message: string;
  tool?: string;
  detail?: string;
}

export interface WorkspaceInfo {
  workspace: string;
  label: string;
}

export interface WorkspaceDirEntry {
  name: string;
  rel: string;
  is_dir: boolean;
}

export interface WorkspaceFileHit {
  path: string;
  rel: string;
}

export interface WorkspaceFileContent {
  path: string;
  rel: string;
  content: string;
  truncated: boolean;
}

export interface RuntimeLogFile {
  name: string;
  path: string;
  size: number;
}

export interface RuntimeLogContent {
  name: string;
  content: string;
  truncated: boolean;
}

export interface ImportedImage {
  path: string;
  name: string;
}

export interface RelayStatus {
  ok: boolean;
  cursor_online: boolean;
  companion_online: boolean;
  cursor_waiting: boolean;
  watch_remaining_sec: JsonValue;
}

export interface ImTelegramConfig {
  enabled: boolean;
  token: string;
  allowed_chat_ids: JsonValue[];
}

export interface ImLarkConfig {
  enabled: boolean;
  app_id: string;
  app_secret: string;
  connection_mode: string;
  verify_token: string;
}

export interface ImDingtalkConfig {
  enabled: boolean;
  app_key: string;
  app_secret: string;
}

export interface ImWhatsappConfig {
  enabled: boolean;
  verify_token: string;
  graph_token: string;
  phone_number_id: string;
}

export interface ImConfig {
  reply_result: boolean;
  telegram: ImTelegramConfig;
  lark: ImLarkConfig;
  dingtalk: ImDingtalkConfig;
  whatsapp: ImWhatsappConfig;
}

export interface MkflowConfig {
  record_mode: string;
}

export interface CaptureConfig {
  backend: string;
  device_index: number;
  width: number;
  height: number;
  fps: number;
  roi: JsonValue[];
}

export interface ActuatorConfig {
  backend: string;
  hid_host: string;
  hid_port: number;
  hid_serial_port: string;
  screen_width: number;
  screen_height: number;
}

export interface DualMachineConfig {
  capture: CaptureConfig;
  actuator: ActuatorConfig;
}

export interface FlowSummary {
  name: string;
  display_name: string;
  steps: number;
  mode: string;
  event_count: number;
}

export interface CollectionFlowRef {
  flow: string;
  description?: string;
}

export interface FlowCollection {
  id?: string;
  name: string;
  description: string;
  flows: CollectionFlowRef[];
  flow_count?: number;
  missing?: number;
}

/** The edge models' and their runtimes' state (`edge_models_status`). */
export interface EdgeModelStatus {
  gguf_ready: boolean;
  vision_ready: boolean;
  gguf_runtime: boolean;
  vision_runtime: boolean;
  enabled: boolean;
  vision_optional: boolean;
  issues: string[];
}

export interface PickedWindow {
  owner: string;
  name: string;
}

export interface InstalledPlugin {
  name: string;
  display_name: string;
  description: string;
  running: boolean;
  port: number;
  has_server: boolean;
  installed_at: string;
}

export interface RepoPlugin {
  name: string;
  display_name?: string;
  description?: string;
  category?: string;
  featured?: boolean;
  bundled?: boolean;
  has_server?: boolean;
}

export interface PluginStatus {
  name: string;
  installed: boolean;
  running: boolean;
  port: number;
  has_server: boolean;
  installed_at: string;
}

/** What a task toast window shows; travels base64url-encoded in the `task_toast` query parameter. */
export interface TaskToastPayload {
  title: string;
  body: string;
  ok: boolean;
}

// Every command the shell answers, by name: the camelCase arguments the page
// sends and the JSON value its call resolves with. This map is the one place
// that describes the contract; the typed client checks every call against it.

import type {
  AgentLogEntry,
  AgentReply,
  AgentSetupConfig,
  CollectionFlowRef,
  DaemonReply,
  DualMachineConfig,
  EdgeModelStatus,
  FlowCollection,
  FlowSummary,
  ImConfig,
  ImportedImage,
  InstalledPlugin,
  JsonValue,
  MkflowConfig,
  PickedWindow,
  PluginStatus,
  RelayStatus,
  RepoPlugin,
  RuntimeLogContent,
  RuntimeLogFile,
  ServicesStatus,
  WorkspaceDirEntry,
  WorkspaceFileContent,
  WorkspaceFileHit,
  WorkspaceInfo,
} from '../records';

type NoArgs = Record<never, never>;
type Entry<Args, Result> = { args: Args; result: Result };

/** What the daemon answers to most automation requests. */
type OkReply = DaemonReply<{ ok: boolean; error: string; message: string }>;

/** The two sections stored as they come: normally those of a `DualMachineConfig`. */
type DualMachineSections = {
  capture: DualMachineConfig['capture'] | JsonValue;
  actuator: DualMachineConfig['actuator'] | JsonValue;
};

export interface Commands {
  // Application shell and configuration.
  app_exit: Entry<NoArgs, null>;
  is_companion_launched_cmd: Entry<NoArgs, boolean>;
  show_entry_window_cmd: Entry<NoArgs, null>;
  show_log_viewer_window_cmd: Entry<NoArgs, null>;
  companion_raise: Entry<NoArgs, null>;
  companion_hide: Entry<NoArgs, null>;
  companion_reset_position: Entry<NoArgs, null>;
  companion_draw_show: Entry<NoArgs, null>;
  companion_draw_hide: Entry<NoArgs, null>;
  companion_draw_clear: Entry<NoArgs, null>;
  show_task_toast: Entry<{ title: string; body: string; ok: boolean }, null>;
  get_cursor_workspace: Entry<NoArgs, WorkspaceInfo>;
  set_cursor_workspace: Entry<{ workspace: string }, WorkspaceInfo>;
  get_agent_setup_config: Entry<NoArgs, AgentSetupConfig>;
  get_im_config: Entry<NoArgs, ImConfig>;
  save_im_config: Entry<
    {
      replyResult?: boolean;
      telegram?: JsonValue;
      lark?: JsonValue;
      dingtalk?: JsonValue;
      whatsapp?: JsonValue;
    },
    null
  >;
  get_mkflow_config: Entry<NoArgs, MkflowConfig>;
  save_mkflow_config: Entry<{ recordMode: string }, null>;
  get_dual_machine_config: Entry<NoArgs, DualMachineConfig>;
  save_dual_machine_config: Entry<DualMachineSections, null>;
  /** Answers a JSON document as text. */
  export_socket_info: Entry<NoArgs, string>;
  /** Answers a JSON document as text. */
  export_cursor_config: Entry<NoArgs, string>;
  open_external_url: Entry<{ url: string }, null>;
  open_vivi_models_page: Entry<NoArgs, null>;
  open_vivi_portal_config: Entry<NoArgs, null>;

  // Background services.
  restart_services: Entry<NoArgs, null>;
  get_service_status: Entry<NoArgs, ServicesStatus>;
  finish_setup: Entry<{ agentMode?: string }, null>;
  /** Answers the sentence that tells the user how the save went. */
  save_agent_setup_config: Entry<{ config: AgentSetupConfig }, string>;
  show_deepseek_harness_window: Entry<NoArgs, null>;

  // Companion conversation and voice.
  companion_send_message: Entry<
    { text: string; imagePaths?: string[]; filePaths?: string[] },
    AgentReply
  >;
  voice_process_utterance: Entry<{ text: string; imagePaths?: string[] }, AgentReply>;
  /** Answers "spoken {n} bytes". */
  tts_speak: Entry<{ text: string }, string>;
  tts_stop: Entry<NoArgs, null>;
  voice_tts_active: Entry<NoArgs, boolean>;
  voice_call_start: Entry<NoArgs, null>;
  voice_call_stop: Entry<NoArgs, null>;
  companion_stt_start: Entry<{ continuous: boolean }, OkReply>;
  companion_stt_stop: Entry<NoArgs, DaemonReply<{ ok: boolean; text: string; error: string; message: string }>>;
  companion_stt_poll: Entry<NoArgs, DaemonReply>;
  companion_relay_status: Entry<NoArgs, RelayStatus>;
  companion_socket_status: Entry<NoArgs, boolean>;
  companion_voice_stt: Entry<{ partial: boolean; text: string }, { ok: boolean; partial: boolean }>;
  companion_voice_speak_done: Entry<{ speakId: string }, { ok: boolean; speak_id: string }>;
  companion_automation_consent_response: Entry<
    { requestId: string; granted: boolean },
    { ok: boolean; request_id: string; granted: boolean }
  >;
  get_agent_log_entries: Entry<{ limit?: number }, AgentLogEntry[]>;
  clear_agent_log_entries: Entry<NoArgs, null>;
  list_workspace_dir_entries: Entry<{ relPath?: string }, WorkspaceDirEntry[]>;
  read_workspace_file_content: Entry<{ relPath: string; maxChars?: number }, WorkspaceFileContent>;
  list_workspace_mention_files: Entry<{ query: string; limit?: number }, WorkspaceFileHit[]>;
  list_workspace_files_for_log: Entry<{ limit?: number }, WorkspaceFileHit[]>;
  import_companion_image: Entry<{ sourcePath: string }, ImportedImage>;
  import_companion_image_data: Entry<{ name: string; data: string }, ImportedImage>;
  list_runtime_logs: Entry<NoArgs, RuntimeLogFile[]>;
  read_runtime_log: Entry<{ path: string; tailLines?: number }, RuntimeLogContent>;

  // Automation and devices.
  mkflow_list: Entry<NoArgs, DaemonReply<{ flows: FlowSummary[] }>>;
  mkflow_delete: Entry<{ flow: string }, OkReply>;
  mkflow_import_zip: Entry<{ path: string }, DaemonReply<{ ok: boolean; name: string; error: string }>>;
  mkflow_execute: Entry<{ flow: string; text?: string }, OkReply>;
  mkflow_execute_status: Entry<NoArgs, DaemonReply<{ running: boolean; flow: string }>>;
  mkflow_cancel: Entry<NoArgs, OkReply>;
  mkflow_record_start: Entry<{ name?: string; mode?: string }, OkReply>;
  mkflow_record_stop: Entry<NoArgs, DaemonReply<{ ok: boolean; name: string; error: string }>>;
  mkflow_record_status: Entry<NoArgs, DaemonReply<{ active: boolean }>>;
  mkflow_window_status: Entry<NoArgs, DaemonReply<{ window: PickedWindow | null }>>;
  mkflow_window_pick: Entry<NoArgs, DaemonReply<{ ok: boolean; window: PickedWindow; error: string }>>;
  mkflow_window_clear: Entry<NoArgs, OkReply>;
  mkflow_collection_list: Entry<NoArgs, DaemonReply<{ collections: FlowCollection[] }>>;
  mkflow_collection_save: Entry<
    { collection: { id?: string; name: string; description: string; flows: CollectionFlowRef[] } },
    OkReply
  >;
  mkflow_collection_run: Entry<{ id: string; text: string; mode?: string }, OkReply>;
  mkflow_collection_delete: Entry<{ id: string }, OkReply>;
  mkflow_collection_import: Entry<{ path: string }, DaemonReply<{ ok: boolean; name: string; error: string }>>;
  mkflow_collection_export: Entry<
    { id: string; dest?: string },
    DaemonReply<{ ok: boolean; path: string; error: string }>
  >;
  test_actuator: Entry<
    { backend?: string; hidHost?: string; hidPort?: number; hidSerialPort?: string },
    OkReply
  >;
  /** Answers the test image as a "data:image/png;base64," URL. */
  test_capture_device: Entry<{ deviceIndex?: number }, string>;
  get_capture_status: Entry<NoArgs, DaemonReply<{ backend: string }>>;
  list_capture_devices: Entry<
    NoArgs,
    DaemonReply<{ devices: { index: number; width: number; height: number }[] }>
  >;
  start_controlled_machine: Entry<DualMachineSections, OkReply>;
  stop_controlled_machine: Entry<NoArgs, DaemonReply>;
  open_capture_preview: Entry<NoArgs, null>;
  edge_models_status: Entry<NoArgs, DaemonReply<{ ok: boolean } & EdgeModelStatus>>;
  edge_models_enable: Entry<NoArgs, OkReply>;
  edge_models_download: Entry<NoArgs, DaemonReply>;
  edge_models_download_status: Entry<
    NoArgs,
    DaemonReply<{
      phase: 'idle' | 'downloading' | 'extracting' | 'done' | 'error';
      total: number;
      done: number;
      percent: number;
      message: string;
      error: string;
    }>
  >;

  // WebUI plug-ins.
  list_installed_webui_plugins: Entry<NoArgs, { plugins: InstalledPlugin[] }>;
  list_webui_plugins_from_repo: Entry<NoArgs, { plugins: RepoPlugin[] }>;
  get_webui_plugin_status: Entry<{ name: string }, PluginStatus>;
  install_webui_plugin: Entry<{ name: string }, { ok: boolean; name: string; path: string }>;
  install_webui_plugin_from_directory: Entry<{ path: string }, { ok: boolean; name: string; path: string }>;
  /** Answers the chosen folder, or null when the picker was cancelled. */
  pick_webui_plugin_directory: Entry<NoArgs, string | null>;
  start_webui_plugin: Entry<
    { name: string },
    { ok: boolean; message: string; port: number; url: string; workspace?: string }
  >;
  stop_webui_plugin: Entry<{ name: string }, { ok: boolean; message: string }>;
  uninstall_webui_plugin: Entry<{ name: string }, { ok: boolean; message: string }>;
  open_webui_plugin_window: Entry<{ name: string; port: number }, null>;
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

/** The argument list of the typed client: commands whose arguments are all optional may be called without them. */
export type CommandArgsParam<K extends CommandName> =
  NoArgs extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

/** All command names at run time, in the order of the map above. */
export const COMMAND_NAMES = [
  'app_exit',
  'is_companion_launched_cmd',
  'show_entry_window_cmd',
  'show_log_viewer_window_cmd',
  'companion_raise',
  'companion_hide',
  'companion_reset_position',
  'companion_draw_show',
  'companion_draw_hide',
  'companion_draw_clear',
  'show_task_toast',
  'get_cursor_workspace',
  'set_cursor_workspace',
  'get_agent_setup_config',
  'get_im_config',
  'save_im_config',
  'get_mkflow_config',
  'save_mkflow_config',
  'get_dual_machine_config',
  'save_dual_machine_config',
  'export_socket_info',
  'export_cursor_config',
  'open_external_url',
  'open_vivi_models_page',
  'open_vivi_portal_config',
  'restart_services',
  'get_service_status',
  'finish_setup',
  'save_agent_setup_config',
  'show_deepseek_harness_window',
  'companion_send_message',
  'voice_process_utterance',
  'tts_speak',
  'tts_stop',
  'voice_tts_active',
  'voice_call_start',
  'voice_call_stop',
  'companion_stt_start',
  'companion_stt_stop',
  'companion_stt_poll',
  'companion_relay_status',
  'companion_socket_status',
  'companion_voice_stt',
  'companion_voice_speak_done',
  'companion_automation_consent_response',
  'get_agent_log_entries',
  'clear_agent_log_entries',
  'list_workspace_dir_entries',
  'read_workspace_file_content',
  'list_workspace_mention_files',
  'list_workspace_files_for_log',
  'import_companion_image',
  'import_companion_image_data',
  'list_runtime_logs',
  'read_runtime_log',
  'mkflow_list',
  'mkflow_delete',
  'mkflow_import_zip',
  'mkflow_execute',
  'mkflow_execute_status',
  'mkflow_cancel',
  'mkflow_record_start',
  'mkflow_record_stop',
  'mkflow_record_status',
  'mkflow_window_status',
  'mkflow_window_pick',
  'mkflow_window_clear',
  'mkflow_collection_list',
  'mkflow_collection_save',
  'mkflow_collection_run',
  'mkflow_collection_delete',
  'mkflow_collection_import',
  'mkflow_collection_export',
  'test_actuator',
  'test_capture_device',
  'get_capture_status',
  'list_capture_devices',
  'start_controlled_machine',
  'stop_controlled_machine',
  'open_capture_preview',
  'edge_models_status',
  'edge_models_enable',
  'edge_models_download',
  'edge_models_download_status',
  'list_installed_webui_plugins',
  'list_webui_plugins_from_repo',
  'get_webui_plugin_status',
  'install_webui_plugin',
  'install_webui_plugin_from_directory',
  'pick_webui_plugin_directory',
  'start_webui_plugin',
  'stop_webui_plugin',
  'uninstall_webui_plugin',
  'open_webui_plugin_window',
] as const satisfies readonly CommandName[];

// Compile-time proof that the list above names every key of the map.
type MissingFromList = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
const listIsComplete: [MissingFromList] extends [never] ? true : MissingFromList = true;
void listIsComplete;

#include "shell/command_registry.h"

namespace ruzo::shell {

// Every automation command runs as a task. Bodies wait for src/automation.
void register_automation_commands(CommandTable& table) {
  constexpr auto ASYNC = CommandKind::Asynchronous;

  for (const char* name : {
           "mkflow_list",
           "mkflow_execute_status",
           "mkflow_cancel",
           "mkflow_record_stop",
           "mkflow_record_status",
           "mkflow_window_status",
           "mkflow_window_pick",
           "mkflow_window_clear",
           "mkflow_collection_list",
           "get_capture_status",
           "list_capture_devices",
           "stop_controlled_machine",
           "open_capture_preview",
           "edge_models_status",
           "edge_models_download",
           "edge_models_download_status",
           "edge_models_enable",
       }) {
    table.add(name, ASYNC, args(), not_available(name));
  }

  table.add("mkflow_delete", ASYNC, args(Text{"flow"}), not_available("mkflow_delete"));
  table.add("mkflow_import_zip", ASYNC, args(Text{"path"}), not_available("mkflow_import_zip"));
  table.add("mkflow_execute", ASYNC, args(Text{"flow"}, TextOr{"text", ""}),
            not_available("mkflow_execute"));
  table.add("mkflow_record_start", ASYNC, args(TextOr{"name", ""}, TextOr{"mode", ""}),
            not_available("mkflow_record_start"));
  table.add("mkflow_collection_save", ASYNC, args(AnyJson{"collection"}),
            not_available("mkflow_collection_save"));
  table.add("mkflow_collection_delete", ASYNC, args(Text{"id"}),
            not_available("mkflow_collection_delete"));
  table.add("mkflow_collection_import", ASYNC, args(Text{"path"}),
            not_available("mkflow_collection_import"));
  table.add("mkflow_collection_export", ASYNC, args(Text{"id"}, TextOr{"dest", ""}),
            not_available("mkflow_collection_export"));
  table.add("mkflow_collection_run", ASYNC, args(Text{"id"}, Text{"text"}, TextOr{"mode", ""}),
            not_available("mkflow_collection_run"));
  table.add("start_controlled_machine", ASYNC, args(AnyJson{"capture"}, AnyJson{"actuator"}),
            not_available("start_controlled_machine"));
  table.add("test_actuator", ASYNC,
            args(TextOr{"backend", "hid_net"}, TextOr{"hidHost", "192.168.1.50"},
                 SignedOr{"hidPort", 8888}, TextOr{"hidSerialPort", "/dev/tty.usbmodem12345"}),
            not_available("test_actuator"));
  table.add("test_capture_device", ASYNC, args(SignedOr{"deviceIndex", 0}),
            not_available("test_capture_device"));
}

}  // namespace ruzo::shell

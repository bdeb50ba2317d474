/*
 * Holds the table of pure forwarding commands and turns one entry plus its argument values into a
 * daemon request. The command table looks up an entry from daemon_forwards and passes the values
 * it read, one per member, to run_forward. A GET sends only the path and the entry's time limit. A
 * POST sends a body built by forward_body and no time limit from the entry.
 */
#include "automation/daemon_forwards.h"

#include "core/daemon_client.h"

namespace ruzo::automation {

const std::vector<DaemonForward>& daemon_forwards() {
  constexpr auto GET = HttpMethod::Get;
  constexpr auto POST = HttpMethod::Post;
  // Read commands wait at most 30 seconds; ACT is only a label for POST rows, since run_forward
  // never passes timeout_secs for a POST.
  constexpr uint64_t READ = 30;
  constexpr uint64_t ACT = DAEMON_POST_TIMEOUT_SECS;
  constexpr auto TEXT = MemberKind::Text;
  constexpr auto OPTIONAL = MemberKind::OptionalText;
  // Built once on first call and then shared; each members list's order is the order the values
  // vector must follow.
  static const std::vector<DaemonForward> TABLE = {
      {"mkflow_list", GET, "/mkflow/list", READ, {}},
      {"mkflow_delete", POST, "/mkflow/delete", ACT, {{"flow", TEXT}}},
      {"mkflow_import_zip", POST, "/mkflow/import", ACT, {{"path", TEXT}}},
      {"mkflow_execute", POST, "/mkflow/execute", ACT, {{"flow", TEXT}, {"text", OPTIONAL}}},
      {"mkflow_execute_status", GET, "/mkflow/execute/status", READ, {}},
      {"mkflow_cancel", POST, "/mkflow/cancel", ACT, {}},
      {"mkflow_record_start", POST, "/mkflow/record/start", ACT,
       {{"name", OPTIONAL}, {"mode", OPTIONAL}}},
      {"mkflow_record_stop", POST, "/mkflow/record/stop", ACT, {}},
      {"mkflow_record_status", GET, "/mkflow/record/status", READ, {}},
      {"mkflow_window_pick", POST, "/mkflow/window/pick", ACT, {}},
      {"mkflow_window_clear", POST, "/mkflow/window/clear", ACT, {}},
      {"mkflow_window_status", GET, "/mkflow/window/status", READ, {}},
      {"mkflow_collection_list", GET, "/mkflow/collection/list", READ, {}},
      {"mkflow_collection_run", POST, "/mkflow/collection/run", ACT,
       {{"id", TEXT}, {"text", TEXT}, {"mode", OPTIONAL}}},
      {"mkflow_collection_import", POST, "/mkflow/collection/import", ACT, {{"path", TEXT}}},
      {"mkflow_collection_export", POST, "/mkflow/collection/export", ACT,
       {{"id", TEXT}, {"dest", OPTIONAL}}},
      {"mkflow_collection_delete", POST, "/mkflow/collection/delete", ACT, {{"id", TEXT}}},
      {"mkflow_collection_save", POST, "/mkflow/collection/save", ACT,
       {{"collection", MemberKind::Json}}},
      {"edge_models_status", GET, "/edge-models/status", READ, {}},
      {"edge_models_download_status", GET, "/edge-models/download/status", READ, {}},
      {"edge_models_download", POST, "/edge-models/download", ACT, {}},
      {"edge_models_enable", POST, "/edge-models/enable", ACT, {}},
  };
  return TABLE;
}

nlohmann::json forward_body(const DaemonForward& forward, const std::vector<MemberValue>& values) {
  nlohmann::json body = nlohmann::json::object();
  for (size_t i = 0; i < forward.members.size(); ++i) {
    const BodyMember& member = forward.members[i];
    // Values past the end of `values` count as absent; values beyond the members are ignored.
    const MemberValue& value = i < values.size() ? values[i] : std::nullopt;
    if (value) {
      body[std::string(member.key)] = *value;
    } else {
      // An absent value becomes "" for either text kind and JSON null for a Json member; e.g.
      // mkflow_execute with values {"a"} gives {"flow":"a","text":""}.
      body[std::string(member.key)] = member.kind == MemberKind::Json ? nlohmann::json() : "";
    }
  }
  return body;
}

Result<JsonText> run_forward(const DaemonForward& forward, const std::vector<MemberValue>& values) {
  if (forward.method == HttpMethod::Get) {
    // A GET ignores `values` entirely and sends no body.
    return daemon_get_text(forward.path, forward.timeout_secs);
  }
  return daemon_post_text(forward.path, forward_body(forward, values));
}

}  // namespace ruzo::automation

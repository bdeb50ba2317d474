// The body of a daemon's answer, read in process: the check of a reply that
// a command hands on as the daemon's text, what the bridge then writes for
// the page, and the decoders of the answers the program reads itself. The
// check must accept exactly what the parser accepts, with the same error
// text; a reply handed on must reach the page as the daemon's own text, and
// nothing written for a page may hold a NUL byte. How the body arrives
// (HTTP framing, encodings, limits) is the daemon_replies target's.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "automation/dual_machine.h"
#include "companion/chat.h"
#include "companion/voice.h"
#include "core/json_util.h"
#include "fuzz_support.h"
#include "page_reply.h"
#include "plugins/plugin_listing.h"
#include "plugins/plugin_windows.h"
#include "services/deepseek_harness.h"
#include "services/setup_commands.h"
#include "windows/portal.h"

using namespace ruzo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  const Result<json> parsed = parse_json(body);
  const shell::CommandReply passed_on = fuzz::page_reply(JsonText::check(std::string(body)));
  if (parsed.has_value() != passed_on.has_value() ||
      (!parsed && parsed.error() != passed_on.error()) ||
      (passed_on && dump_reply(*passed_on) != body)) {
    std::abort();
  }

  // An answer outside 2xx is shown as its body decoded by its charset.
  for (const char* type : {"text/plain", "text/plain; charset=\"UTF-16LE\"",
                           "text/html;charset=gbk", "text/plain; charset=iso-8859-1"}) {
    (void)automation::decode_body_text(body, type);
  }

  (void)fuzz::page_reply(services::dsh_sync_message(parsed, "sk-secret"));
  if (!parsed) return 0;
  (void)fuzz::page_reply(companion::parse_agent_reply(*parsed));
  (void)fuzz::page_reply(companion::relay_status_from_health(*parsed));
  (void)fuzz::page_reply(plugins::repo_list_answer(*parsed));
  (void)services::dsh_page_address(*parsed);
  if (const Result<std::string> token = windows::portal_token_from_reply(*parsed)) {
    (void)windows::portal_sign_in_script(*token);
  }
  (void)plugins::handle_open_window_requests(
      *parsed, [](const std::string&, std::uint16_t) -> Result<void> { return {}; });
  return 0;
}

/*
 * Builds the portal window's addresses, options and page scripts, and drives the `vivi-portal`
 * window with them. Both commands check their address with parse_http_address, make options for a
 * fresh window and hand a script and those options to run_in_portal. On the event-loop thread,
 * run_in_portal either builds the window or runs the script in the existing one, then shows and
 * focuses it. The config command first asks the daemon for a token and turns its reply into that
 * token or an error text.
 */
#include "windows/portal.h"

#include "core/daemon_client.h"
#include "windows/web_address.h"

namespace ruzo::windows {
namespace {

// JSON encoding gives a quoted, escaped JavaScript string literal that can be spliced into a
// script.
std::string js_string(const std::string& text) {
  return dump_compact(json(text));
}

// Existing window: a script in its page, then show and focus; a missing one
// is built with `options`. The first failing step ends it.
Result<void> run_in_portal(desktop::App& app, const std::string& script,
                           const desktop::WindowOptions& options) {
  // A newly built window never receives `script` here: its options alone decide what it loads (its
  // address, and for sign-in its init script).
  return app.call([&]() -> Result<void> {
    if (!app.exists(PORTAL_LABEL)) return app.create_window(PORTAL_LABEL, options);
    if (auto ran = app.eval_script(PORTAL_LABEL, script); !ran) return ran;
    if (auto shown = app.show(PORTAL_LABEL); !shown) return shown;
    return app.set_focus(PORTAL_LABEL);
  });
}

}  // namespace

std::string portal_models_url() {
  return std::string(PORTAL_BASE_URL) + "/models/";
}
std::string portal_app_url() {
  return std::string(PORTAL_BASE_URL) + "/app/";
}

desktop::WindowOptions portal_window_options(std::string url) {
  auto address = parse_http_address(PORTAL_BASE_URL);
  // When the base address does not parse, the host is empty and the title ends with the dash and a
  // space.
  const std::string host = address ? address->host : std::string();
  return desktop::WindowOptions{
      .url = std::move(url),
      .title = "模型与价格 — " + host,
      .inner_size = {1100, 760},
  };
}

std::string portal_navigation_script() {
  // The address goes between single quotes unescaped; it is built from the constant, not from
  // input.
  return "location.replace('" + portal_models_url() + "');";
}

std::string portal_sign_in_script(const std::string& token) {
  // The origin check runs inside the page, so a window on another site gets neither the token nor
  // the redirect; the relative route resolves against the portal's origin.
  return "if (location.origin === " + js_string(PORTAL_BASE_URL) +
         ") { localStorage.setItem('gw_user_token', " + js_string(token) +
         "); location.replace('/app/#/portal/config'); }";
}

Result<std::string> portal_token_from_reply(const json& reply) {
  // A text `token` wins even when `error` is also present; a non-text `token` falls through to
  // `error`.
  if (const json* token = json_member(reply, "token"); token != nullptr && token->is_string()) {
    return token->get<std::string>();
  }
  if (const json* error = json_member(reply, "error"); error != nullptr && error->is_string()) {
    return fail(error->get<std::string>());
  }
  return fail(PORTAL_LOGIN_FAILED);
}

Result<void> open_vivi_models_page(desktop::App& app) {
  auto address = parse_http_address(portal_models_url());
  if (!address) return fail(address.error());
  return run_in_portal(app, portal_navigation_script(), portal_window_options(address->text));
}

Result<void> show_portal_signed_in(desktop::App& app, const std::string& token) {
  const std::string script = portal_sign_in_script(token);
  auto address = parse_http_address(portal_app_url());
  if (!address) return fail(address.error());
  desktop::WindowOptions options = portal_window_options(address->text);
  // One script serves both paths: it is run in an existing window, and in a new one it is the init
  // script.
  options.init_script = script;
  return run_in_portal(app, script, options);
}

Result<void> open_vivi_portal_config(desktop::App& app) {
  // The body is an empty object; a failed request or a reply without a text token stops before any
  // window is touched.
  auto reply = daemon_post_json("/activation/portal-login", json::object());
  if (!reply) return fail(reply.error());
  auto token = portal_token_from_reply(*reply);
  if (!token) return fail(token.error());
  return show_portal_signed_in(app, *token);
}

}  // namespace ruzo::windows

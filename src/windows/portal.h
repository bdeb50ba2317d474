#pragma once

#include <string>

#include "core/json_util.h"
#include "core/result.h"
#include "desktop/app.h"

namespace ruzo::windows {

// The model relay portal, an outside web service shown in the window
// `vivi-portal`: its models page, and its configuration page signed in with
// a token the daemon obtains. The portal's address is this one constant;
// the token is only ever written into pages of exactly this origin.
inline constexpr const char* PORTAL_BASE_URL = "https://portal.zavad.app";
inline constexpr const char* PORTAL_LABEL = "vivi-portal";
inline constexpr const char* PORTAL_LOGIN_FAILED = "模型中转站登录失败";

std::string portal_models_url();  // base + "/models/"
std::string portal_app_url();     // base + "/app/"

// Title "模型与价格 — {host}", 1100 x 760, the builder's other defaults.
desktop::WindowOptions portal_window_options(std::string url);

// location.replace of the models page.
std::string portal_navigation_script();

// Stores `token` (as a JSON string literal) under `gw_user_token` and moves
// to the configuration route, but only in a page whose origin is the
// portal's: a window that has wandered elsewhere never receives it.
std::string portal_sign_in_script(const std::string& token);

// The token of a login reply: `token` when it is a text (an empty one
// included); else the reply's text `error`, else "模型中转站登录失败".
Result<std::string> portal_token_from_reply(const json& reply);

// Command `open_vivi_models_page`: the existing window is sent to the models
// page, shown and focused; else it is built there. Any thread.
Result<void> open_vivi_models_page(desktop::App& app);

// Command `open_vivi_portal_config`: POST /activation/portal-login, then the
// existing window signs in (script, show, focus), or a new one is built at
// the application address with the sign-in script run at every load. Waits
// for the daemon: never on the GTK thread.
Result<void> open_vivi_portal_config(desktop::App& app);

// The window steps of open_vivi_portal_config once the token is known.
Result<void> show_portal_signed_in(desktop::App& app, const std::string& token);

}  // namespace ruzo::windows

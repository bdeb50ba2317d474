#pragma once

#include <filesystem>
#include <string_view>

namespace ruzo {

// Writes "[ruzo-vuzuz] " + message to standard error and appends the message
// and a line feed to {agent home}/logs/service.log (folder created when
// missing). Never fails; whole lines never interleave. Any thread.
void service_log(std::string_view message);

// {agent home}/webview: the web views' persistent data and cache folder.
std::filesystem::path webview_data_dir();

// Creates webview_data_dir(), sets WEBVIEW2_USER_DATA_FOLDER to it and logs
// "WEBVIEW2_USER_DATA_FOLDER={}". Call once, before any thread starts and
// before the first web view exists (it changes the process environment).
void set_webview_data_dir();

}  // namespace ruzo

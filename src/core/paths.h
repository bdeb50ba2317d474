#pragma once

#include <filesystem>
#include <string>

namespace ruzo {

// HOME when set and valid UTF-8 (empty counts as set), else USERPROFILE under
// the same rule, else "~" taken literally. The text the configuration store
// and the agent home are built from.
std::string home_base_text();

// The user's home: HOME, else USERPROFILE, else the passwd entry's home,
// else "~".
std::filesystem::path user_home_dir();

// The passwd entry's home of the current user (the "user profile" folder the
// plug-ins live under) when it is an absolute path, else "/tmp".
std::filesystem::path user_profile_dir();

// "{home_base_text}/.ruzo-vuzuz": the folder of the user's config.json.
std::filesystem::path user_data_dir();

// ZOVA_AGENT_HOME when set, valid UTF-8 and not blank (taken untrimmed), else
// "{home_base_text}/.ruzo-vuzuz". Computed afresh at every call. Any thread.
std::filesystem::path agent_home_dir();

}  // namespace ruzo

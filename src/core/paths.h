#pragma once

#include <sys/types.h>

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

// Whether user_profile_dir() is the shared "/tmp" because the passwd entry
// gives no absolute home. Any thread.
bool user_profile_is_shared_temp();

// Whether `dir`, a folder of ours that lies in a folder every user can write
// to (the shared temporary folder), may be used: true when nothing is there,
// or when it is a folder itself (not a link) owned by `owner` that neither
// its group nor others may write to. Anyone else who made it, or may change
// it, could put there what we later run or read. Any thread.
bool is_private_folder_or_absent(const std::filesystem::path& dir, uid_t owner);

// "{home_base_text}/.ruzo-vuzuz": the folder of the user's config.json.
std::filesystem::path user_data_dir();

// ZOVA_AGENT_HOME when set, valid UTF-8 and not blank (taken untrimmed), else
// "{home_base_text}/.ruzo-vuzuz". Computed afresh at every call. Any thread.
std::filesystem::path agent_home_dir();

}  // namespace ruzo

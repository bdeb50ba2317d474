#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/env.h"
#include "core/text.h"

namespace ruzo {
namespace {

std::optional<std::string> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::string home_base_text() {
  if (auto home = env_text("HOME")) return *home;
  if (auto profile = env_text("USERPROFILE")) return *profile;
  return "~";
}

std::filesystem::path user_home_dir() {
  if (auto home = env_text("HOME")) return *home;
  if (auto profile = env_text("USERPROFILE")) return *profile;
  if (auto home = passwd_home()) return *home;
  return "~";
}

std::filesystem::path user_profile_dir() {
  // Containers often run uids without a passwd entry: their profile is
  // "/tmp", never HOME (which the plug-ins root does not follow) and never a
  // path relative to wherever the program was started.
  if (auto home = passwd_home(); home && home->front() == '/') return *home;
  return "/tmp";
}

bool user_profile_is_shared_temp() {
  auto home = passwd_home();
  return !home || home->front() != '/';
}

bool is_private_folder_or_absent(const std::filesystem::path& dir, uid_t owner) {
  if (holds_nul(dir.native())) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::filesystem::path user_data_dir() {
  // Joined as text so that an empty HOME gives "/.ruzo-vuzuz", as the files
  // of earlier installations expect.
  return home_base_text() + "/.ruzo-vuzuz";
}

std::filesystem::path agent_home_dir() {
  if (auto home = env_text("ZOVA_AGENT_HOME"); home && !trim_ws(*home).empty()) return *home;
  return user_data_dir();
}

}  // namespace ruzo

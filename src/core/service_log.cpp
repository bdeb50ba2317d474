/*
 * Writes service messages to standard error and to {agent home}/logs/service.log under one
 * process-wide mutex, and places the web views' data folder under the same home.
 */
#include "core/service_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/console.h"
#include "core/fs_util.h"
#include "core/paths.h"

namespace ruzo {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void service_log(std::string_view message) {
  std::string file_line(message);
  file_line += '\n';

  std::lock_guard lock(log_mutex());
  program_console_line(message);
  auto folder = agent_home_dir() / "logs";
  if (!create_private_dirs(folder)) return;
  // Reopened for every line, so a changed agent home is followed. O_NOFOLLOW refuses a link at
  // service.log, and O_APPEND keeps each write at the end.
  int fd = ::open((folder / "service.log").c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  write_all(fd, file_line);
  ::close(fd);
}

std::filesystem::path webview_data_dir() {
  return agent_home_dir() / "webview";
}

void set_webview_data_dir() {
  auto folder = webview_data_dir();
  (void)create_private_dirs(folder);
  ::setenv("WEBVIEW2_USER_DATA_FOLDER", folder.c_str(), 1);
  service_log("WEBVIEW2_USER_DATA_FOLDER=" + folder.string());
}

}  // namespace ruzo

#include "companion/socket_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/env.h"
#include "core/json_file.h"
#include "core/json_util.h"
#include "core/text.h"

namespace ruzo::companion {

Result<SocketConfig> socket_config_from_section(const nlohmann::json& section) {
  SocketConfig config;
  if (section.is_object()) {
    if (auto it = section.find("host"); it != section.end() && it->is_string()) {
      config.host = it->get<std::string>();
    }
    // A port outside 1..65535 falls back to the default rather than wrapping
    // into some unrelated low port.
    if (auto it = section.find("port"); it != section.end() && it->is_number_integer()) {
      if (it->is_number_unsigned() || it->get<int64_t>() >= 0) {
        const uint64_t port = it->is_number_unsigned() ? it->get<uint64_t>()
                                                       : static_cast<uint64_t>(it->get<int64_t>());
        if (port >= 1 && port <= 65535) {
          config.port = static_cast<uint16_t>(port);
        }
      }
    }
    if (auto it = section.find("token"); it != section.end() && it->is_string()) {
      config.token = it->get<std::string>();
    }
  }
  if (config.token.empty()) {
    return fail("missing socket.token in config");
  }
  return config;
}

Result<SocketConfig> load_socket_config_from(const std::string& home) {
  const std::string path = home + "/.ruzo-vuzuz/config.json";
  // Opened like the other settings readers: non-blocking and a regular file
  // only, so a FIFO or a device put there cannot hang the socket thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return fail("read config: " + os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int err = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fail("read config: " + os_error_text(err));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("read config: " + os_error_text(err));
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The settings readers' own parse: NUL padding a crash left after the
  // settings does not cost the socket its token.
  auto document = parse_settings_file(path, content);
  if (!document) {
    return fail("parse config: " + document.error());
  }
  nlohmann::json section;
  if (document->is_object()) {
    if (auto it = document->find("socket"); it != document->end()) {
      section = *it;
    }
  }
  return socket_config_from_section(section);
}

Result<SocketConfig> load_socket_config() {
  auto home = env_text("HOME");
  if (!home) {
    home = env_text("USERPROFILE");
  }
  if (!home) {
    return fail("HOME not set");
  }
  return load_socket_config_from(*home);
}

}  // namespace ruzo::companion

/*
 * Speaks text through a local TTS proxy. tts_speak makes sure the proxy job runs, POSTs the JSON
 * built by make_tts_request to its /tts endpoint, writes the returned audio to a newly created
 * file in the temporary folder, plays that file with an external player and removes it. The file
 * helpers create names exclusively and write in a loop, so a clash moves on to a numbered name and
 * a partial write carries on with the rest. Each failure becomes a Result error text.
 */
#include "companion/tts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <httplib.h>

#include "core/daemon_client.h"
#include "core/env.h"
#include "core/http_error.h"
#include "core/json_util.h"
#include "core/local_http.h"
#include "core/text.h"

extern char** environ;

namespace ruzo::companion {
namespace {

constexpr const char* DEFAULT_VOICE = "zh-CN-XiaoxiaoNeural";
// The proxy synthesises through an outside service; a generous bound keeps a
// wedged proxy from holding the worker for ever.
constexpr auto TTS_REQUEST_LIMIT = std::chrono::seconds(600);
constexpr int MAX_NAME_SUFFIX = 1000;

// Milliseconds since the epoch for the file name; a clock set before the epoch gives 0 instead of
// wrapping the unsigned value.
uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Result<void> write_fd(int fd, std::string_view content) {
  // write may take only part of the buffer, so the loop drops what was written and tries the rest;
  // EINTR retries without progress.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error_text(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::filesystem::path temp_folder(const TtsOptions& options) {
  if (options.temp_dir) {
    return *options.temp_dir;
  }
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  // When the system folder cannot be determined, falls back to /tmp rather than failing the
  // command.
  return error ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

TtsRequest make_tts_request(const std::string& text) {
  return TtsRequest{.text = text,
                    .voice = env_text("EDGE_TTS_VOICE").value_or(DEFAULT_VOICE),
                    .rate = "+10%",
                    .pitch = "+2Hz"};
}

uint16_t tts_proxy_port() {
  return env_port("TTS_PROXY_PORT", DEFAULT_TTS_PROXY_PORT);
}

Result<std::filesystem::path> write_exclusive_file(const std::filesystem::path& dir,
                                                   std::string_view stem, std::string_view ext,
                                                   std::string_view content) {
  // The C paths end at the first NUL, so a name holding one is refused up front with the not-found
  // text.
  if (holds_nul(dir.native()) || holds_nul(stem) || holds_nul(ext)) {
    return fail(os_error_text(ENOENT));
  }
  // Tries the bare name and then suffixes 1 to 1000, so 1001 names in all before giving up with
  // the already-exists text.
  for (int suffix = 0; suffix <= MAX_NAME_SUFFIX; ++suffix) {
    std::string name(stem);
    if (suffix > 0) {
      name.push_back('-');
      name += std::to_string(suffix);
    }
    name += ext;
    const std::filesystem::path path = dir / name;
    // O_CREAT with O_EXCL makes creation fail when the name already exists, which moves the loop
    // to the next suffix; mode 0600 limits the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return fail(os_error_text(errno));
    }
    auto written = write_fd(fd, content);
    // A close error only replaces a successful write, so the first failure's text is the one
    // reported.
    if (::close(fd) != 0 && written) {
      written = fail(os_error_text(errno));
    }
    if (!written) {
      ::unlink(path.c_str());
      return tl::unexpected(written.error());
    }
    return path;
  }
  return fail(os_error_text(EEXIST));
}

Result<void> play_tts_audio_file(const std::filesystem::path& file, const std::string& player) {
  std::string quiet = "--quiet";
  std::string file_arg = file.string();
  if (holds_nul(player) || holds_nul(file_arg)) return fail("argument holds a NUL byte");
  std::string program = player;
  // posix_spawnp takes mutable char pointers, hence the local copies; the argument vector ends
  // with a null pointer.
  std::vector<char*> argv{program.data(), quiet.data(), file_arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    return fail(os_error_text(spawned));
  }
  int status = 0;
  // Retries the wait when a signal interrupts it, so such a signal does not end the wait before
  // the player exits.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(os_error_text(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  if (WIFSIGNALED(status)) {
    return fail(player + " killed by signal " + std::to_string(WTERMSIG(status)));
  }
  return fail(player + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

Result<std::string> tts_speak(ServiceJobs& services, const std::string& text,
                              const TtsOptions& options) {
  if (auto ready = ensure_tts_running_job(services); !ready) {
    return tl::unexpected(ready.error());
  }

  const uint16_t port = tts_proxy_port();
  httplib::Request request;
  request.method = "POST";
  request.path = "/tts";
  request.body = dump_compact(to_json(make_tts_request(text)));
  request.set_header("Content-Type", "application/json");
  // The body is read only for a success status, and never past the bound.
  const LocalHttpAnswer answer = local_http_send(
      port, std::move(request), TTS_REQUEST_LIMIT,
      [](int status) { return status >= 200 && status <= 299; }, options.max_audio_bytes);
  const std::string sending =
      "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/tts)";
  // Errors are checked in the order of the request's life: an exception, then no status at all
  // (timeout or transport error), then a status outside 200..299, then a body cut short.
  if (answer.exception) return fail(sending + ": " + *answer.exception);
  if (answer.status < 0) {
    return fail(sending + ": " +
                (answer.timed_out ? "operation timed out" : describe_http_error(answer.error)));
  }
  if (answer.status < 200 || answer.status > 299) {
    return fail("TTS HTTP " + http_status_text(answer.status));
  }
  // An incomplete body names its cause: timeout, more than max_audio_bytes, or a closed
  // connection; nothing is written or played then.
  if (!answer.complete) {
    const std::string cause =
        answer.timed_out ? "operation timed out"
        : answer.too_large
            ? "body larger than " + std::to_string(options.max_audio_bytes) + " bytes"
            : "connection closed while reading the body";
    return fail("error decoding response body: " + cause);
  }

  auto file = write_exclusive_file(temp_folder(options), "zova-tts-" + std::to_string(now_ms()),
                                   ".mp3", answer.body);
  if (!file) {
    return tl::unexpected(file.error());
  }
  auto played = play_tts_audio_file(*file, options.player);
  // The file is removed whether or not playback worked, and a failed removal is ignored so it
  // cannot hide the play result.
  std::error_code ignored;
  std::filesystem::remove(*file, ignored);
  if (!played) {
    return tl::unexpected(played.error());
  }
  return "spoken " + std::to_string(answer.body.size()) + " bytes";
}

}  // namespace ruzo::companion

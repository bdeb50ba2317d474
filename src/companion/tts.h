#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "companion/service_jobs.h"
#include "core/records.h"
#include "core/result.h"

namespace ruzo::companion {

inline constexpr uint16_t DEFAULT_TTS_PROXY_PORT = 8896;
// Whoever holds the proxy's port could otherwise send audio without end.
inline constexpr size_t MAX_TTS_AUDIO_BYTES = 64u * 1024u * 1024u;

struct TtsOptions {
  // The player, looked up on PATH and run as `{player} --quiet FILE`.
  std::string player = "gst-play-1.0";
  // Where the audio file goes; the system's temporary folder when empty.
  std::optional<std::filesystem::path> temp_dir;
  // The most audio taken from the proxy; a longer answer fails, and nothing
  // is written or played.
  size_t max_audio_bytes = MAX_TTS_AUDIO_BYTES;
};

// Command `tts_speak` (asynchronous; blocks its worker for the synthesis and
// the whole playback). Makes sure the TTS proxy runs, POSTs the text to its
// /tts, stores the audio in a new file "zova-tts-{ms}.mp3" of the temporary
// folder, plays it and deletes it. Answers "spoken {} bytes". Failures: the
// services' text, the HTTP client's text, "TTS HTTP {code} {reason}", the
// file's system error text, the player's failure, or "error decoding response
// body: body larger than {} bytes" for audio over `max_audio_bytes`.
Result<std::string> tts_speak(ServiceJobs& services, const std::string& text,
                              const TtsOptions& options = {});

// The body of the proxy request: voice from EDGE_TTS_VOICE (read per call).
// Any thread, as are the helpers below; play_tts_audio_file blocks until the
// player ends, so never on the event-loop thread.
TtsRequest make_tts_request(const std::string& text);

// "http://127.0.0.1:{port}/tts" with TTS_PROXY_PORT (1..65535) or 8896.
uint16_t tts_proxy_port();

// Creates "{dir}/{stem}{ext}" exclusively (no link followed, mode 0600); on a
// name clash "{stem}-1{ext}", "{stem}-2{ext}", ... Writes `content`; a failed
// write removes the file. Failure: the system's error text.
Result<std::filesystem::path> write_exclusive_file(const std::filesystem::path& dir,
                                                   std::string_view stem, std::string_view ext,
                                                   std::string_view content);

// Runs `{player} --quiet {file}` (argv, no shell) and waits for it. Fails with
// the system's error text when it cannot start, or
// "{player} exited with status {}" / "{player} killed by signal {}".
Result<void> play_tts_audio_file(const std::filesystem::path& file,
                                 const std::string& player = "gst-play-1.0");

}  // namespace ruzo::companion

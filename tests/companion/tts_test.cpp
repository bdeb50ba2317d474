/*
 * Tests speech synthesis and playback end to end against the Python TTS proxy and a fake
 * gst-play-1.0, plus request building from the environment and exclusive audio-file creation. The
 * TtsSpeakTest fixture gives each test a private folder and a proxy on a free port announced
 * through TTS_PROXY_PORT. It also puts a fake player first on PATH, points TMPDIR at its own tmp
 * folder and supplies a FakeServiceJobs whose results each case can set. The checks read back the
 * proxy's and the player's JSON-lines records and count leftover zova-tts- files.
 */
#include "companion/tts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/json_util.h"
#include "fake_service_jobs.h"
#include "test_support.h"

namespace ruzo::companion {
namespace {

using nlohmann::json;
using testing::FakeHttpService;
using testing::FakeServiceJobs;
using testing::TempDir;

// A malformed line makes json::parse throw. Callers check that the file exists, because read_file
// returns nothing for a missing one.
std::vector<json> json_lines(const std::filesystem::path& file) {
  std::vector<json> lines;
  std::istringstream in(testing::read_file(file));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(json::parse(line));
  }
  return lines;
}

// Counts only names with the zova-tts- prefix, so the fixture's other files are not taken for
// leftover audio.
size_t audio_files_in(const std::filesystem::path& dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    count += entry.path().filename().string().starts_with("zova-tts-") ? 1 : 0;
  }
  return count;
}

// The stand-in TTS proxy, the fake player first on PATH and a private
// temporary folder.
class TtsSpeakTest : public ::testing::Test {
 protected:
  // This body runs after every member is initialised. The proxy is already running before
  // script.json exists, and the bin and tmp folders appear only after PATH and TMPDIR already name
  // them.
  TtsSpeakTest() {
    std::filesystem::create_directories(m_root.path() / "bin");
    std::filesystem::create_directories(m_root.path() / "tmp");
    std::filesystem::create_symlink(testing::fakes_dir() / "fake_gst_play.py",
                                    m_root.path() / "bin" / "gst-play-1.0");
    testing::write_file(script_file(), "{}");
  }

  std::filesystem::path script_file() const { return m_root.path() / "script.json"; }
  std::filesystem::path proxy_record() const { return m_root.path() / "proxy.jsonl"; }
  std::filesystem::path player_record() const { return m_root.path() / "player.jsonl"; }
  std::filesystem::path temp() const { return m_root.path() / "tmp"; }

  TempDir m_root;
  uint16_t m_port = testing::free_port();
  // Follows m_root and m_port because members initialise in declaration order. They are destroyed
  // in reverse, so the proxy is killed before the folder holding its record is removed.
  FakeHttpService m_proxy{"zova_mcp.voice.tts_proxy", "TTS_PROXY_PORT", m_port, script_file(),
                          proxy_record()};
  ScopedEnv m_port_env{"TTS_PROXY_PORT", std::to_string(m_port)};
  // The fixture's bin folder comes first so its gst-play-1.0 link wins over any installed player;
  // an unset PATH falls back to /usr/bin:/bin.
  ScopedEnv m_path{
      "PATH", (m_root.path() / "bin").string() + ":" + env_text("PATH").value_or("/usr/bin:/bin")};
  ScopedEnv m_tmp{"TMPDIR", temp().string()};
  ScopedEnv m_record{"FAKE_PLAYER_RECORD", player_record().string()};
  FakeServiceJobs m_services;
};

TEST_F(TtsSpeakTest, SynthesisesPlaysAndDeletesTheAudio) {
  // An empty EDGE_TTS_VOICE is sent as an empty voice, whereas an unset one gets the default voice
  // checked in TtsRequestTest.
  ScopedEnv voice("EDGE_TTS_VOICE", "");
  auto spoken = tts_speak(m_services, " 你好 ");
  ASSERT_TRUE(spoken) << spoken.error();

  const auto requests = testing::recorded_requests(proxy_record(), "/tts");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"],
            (json{{"text", " 你好 "}, {"voice", ""}, {"rate", "+10%"}, {"pitch", "+2Hz"}}));

  const auto plays = json_lines(player_record());
  ASSERT_EQ(plays.size(), 1u);
  ASSERT_EQ(plays[0]["argv"].size(), 2u);
  EXPECT_EQ(plays[0]["argv"][0], "--quiet");
  const std::filesystem::path played = plays[0]["argv"][1].get<std::string>();
  // The audio file is created under TMPDIR with a zova-tts- name and an .mp3 extension, and it is
  // passed to the player after --quiet.
  EXPECT_EQ(played.parent_path(), temp());
  EXPECT_TRUE(played.filename().string().starts_with("zova-tts-"));
  EXPECT_EQ(played.extension(), ".mp3");
  // The answer counts exactly the bytes of the stand-in's MP3 that were played.
  const int played_size = plays[0]["files"][0]["size"].get<int>();
  EXPECT_GT(played_size, 0);
  EXPECT_EQ(*spoken, "spoken " + std::to_string(played_size) + " bytes");
  EXPECT_EQ(audio_files_in(temp()), 0u) << "the audio file is deleted after playback";
}

TEST_F(TtsSpeakTest, Failures) {
  struct Case {
    std::string name;
    std::string proxy_script;
    std::optional<std::string> player_exit;
    bool player_missing;
    Result<void> ensure;
    std::string error;
    size_t plays;
  };
  // Each case expects no audio left behind. The player runs once only when it exits with status 3;
  // it runs 0 times when the proxy, the player lookup or the availability check fails first.
  const Case cases[] = {
      {"proxy answers 503",
       R"({"tts": {"routes": {"POST /tts": {"status": 503, "body": {}}}}})",
       {},
       false,
       {},
       "TTS HTTP 503 Service Unavailable",
       0},
      {"player fails", "{}", "3", false, {}, "gst-play-1.0 exited with status 3", 1},
      {"player missing", "{}", {}, true, {}, "No such file or directory (os error 2)", 0},
      {"TTS not available",
       "{}",
       {},
       false,
       fail("TTS 服务不可用，请检查网络或重启应用"),
       "TTS 服务不可用，请检查网络或重启应用",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Script, player record and ensure_result are reset on every case because the fixture, the
    // proxy and m_services persist across the loop.
    testing::write_file(script_file(), c.proxy_script);
    std::filesystem::remove(player_record());
    ScopedEnv exit_code("FAKE_PLAYER_EXIT", c.player_exit);
    std::optional<ScopedEnv> path;
    if (c.player_missing) {
      // A PATH holding only tmp leaves no gst-play-1.0 to find, which yields the os error 2 text.
      path.emplace("PATH", (m_root.path() / "tmp").string());
    }
    m_services.ensure_result = c.ensure;
    auto spoken = tts_speak(m_services, "text");
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error(), c.error);
    EXPECT_EQ(std::filesystem::exists(player_record()) ? json_lines(player_record()).size() : 0u,
              c.plays);
    EXPECT_EQ(audio_files_in(temp()), 0u);
  }
}

// Audio up to the bound is played; one byte more fails before anything is
// written or played.
TEST_F(TtsSpeakTest, AudioIsBounded) {
  // Each case scripts a raw body of exactly `size` 'x' bytes. The limit is inclusive, so a body
  // equal to max_audio_bytes still plays.
  const std::tuple<size_t, std::string, size_t> cases[] = {
      {4096, "spoken 4096 bytes", 1},
      {4097, "error decoding response body: body larger than 4096 bytes", 0},
  };
  for (const auto& [size, outcome, plays] : cases) {
    SCOPED_TRACE(size);
    testing::write_file(
        script_file(),
        json{{"tts", {{"routes", {{"POST /tts", {{"raw", std::string(size, 'x')}}}}}}}}.dump());
    std::filesystem::remove(player_record());
    TtsOptions options;
    options.max_audio_bytes = 4096;
    auto spoken = tts_speak(m_services, "text", options);
    EXPECT_EQ(spoken ? *spoken : spoken.error(), outcome);
    EXPECT_EQ(std::filesystem::exists(player_record()) ? json_lines(player_record()).size() : 0u,
              plays);
    EXPECT_EQ(audio_files_in(temp()), 0u);
  }
}

TEST_F(TtsSpeakTest, UnreachableProxyGivesTheClientText) {
  // After the kill, TTS_PROXY_PORT names a port nothing listens on, so the request fails and its
  // error carries the URL with that port.
  m_proxy.stop();
  auto spoken = tts_speak(m_services, "text");
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error(),
            "error sending request for url (http://127.0.0.1:" + std::to_string(m_port) +
                "/tts): connection refused or unreachable");
}

TEST(TtsRequestTest, VoiceAndPortFromTheEnvironment) {
  {
    // With both variables unset the defaults apply: voice zh-CN-XiaoxiaoNeural and port 8896.
    ScopedEnv voice("EDGE_TTS_VOICE", std::nullopt);
    ScopedEnv port("TTS_PROXY_PORT", std::nullopt);
    EXPECT_EQ(make_tts_request("a").voice, "zh-CN-XiaoxiaoNeural");
    EXPECT_EQ(tts_proxy_port(), 8896);
  }
  const std::pair<std::string, uint16_t> ports[] = {
      {"9001", 9001}, {"abc", 8896}, {"70000", 8896}, {"0", 8896}};
  for (const auto& [text, port] : ports) {
    ScopedEnv env("TTS_PROXY_PORT", text);
    EXPECT_EQ(tts_proxy_port(), port) << text;
  }
  ScopedEnv voice("EDGE_TTS_VOICE", "en-US-Guy");
  // The text stays untrimmed, and the keys come out in the order text, voice, rate, pitch.
  EXPECT_EQ(dump_compact(to_json(make_tts_request(" x "))),
            R"({"text":" x ","voice":"en-US-Guy","rate":"+10%","pitch":"+2Hz"})");
}

TEST(ExclusiveFileTest, NeverReusesOrFollowsAnExistingName) {
  TempDir dir;
  testing::write_file(dir.path() / "a.mp3", "old");
  testing::write_file(dir.path() / "target", "keep");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "b.mp3");
  struct Case {
    std::string stem;
    std::string expected_name;
  };
  // a.mp3 exists, so the first "a" gets a-1.mp3 and the second a-2.mp3. b.mp3 is a symlink that is
  // not followed, which gives b-1.mp3. c.mp3 is free and is used as is.
  const Case cases[] = {{"a", "a-1.mp3"}, {"a", "a-2.mp3"}, {"b", "b-1.mp3"}, {"c", "c.mp3"}};
  for (const auto& c : cases) {
    auto path = write_exclusive_file(dir.path(), c.stem, ".mp3", "new");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), c.expected_name);
    EXPECT_EQ(testing::read_file(*path), "new");
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    // Every created file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // The pre-existing file and the symlink's target keep their old content.
  EXPECT_EQ(testing::read_file(dir.path() / "a.mp3"), "old");
  EXPECT_EQ(testing::read_file(dir.path() / "target"), "keep");
  // A missing target folder fails with the OS error text instead of being created.
  EXPECT_EQ(write_exclusive_file(dir.path() / "missing", "x", ".mp3", "").error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ruzo::companion

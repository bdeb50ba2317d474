#include "automation/input_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include "automation/input_tool/own_options_mark.h"
#include "core/console.h"
#include "core/env.h"
#include "core/short_texts.h"
#include "core/text.h"
#include "platform/process.h"

namespace ruzo::automation {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::mutex g_cache_mutex;
std::optional<fs::path> g_cached_path;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// The packaged layout keeps the tool as `cliclick.bin` and the runnable copy
// beside it; a missing or stale copy is refreshed before it is used.
void refresh_bundled_copy(const fs::path& bin_dir) {
  const fs::path bundled = bin_dir / "cliclick.bin";
  const fs::path runnable = bin_dir / "cliclick";
  if (!is_file(bundled)) return;
  std::error_code ec;
  const auto bundled_size = fs::file_size(bundled, ec);
  if (ec) return;
  std::error_code size_ec;
  const auto runnable_size = fs::file_size(runnable, size_ec);
  if (!size_ec && runnable_size == bundled_size) return;
  std::error_code copy_ec;
  fs::copy_file(bundled, runnable, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) {
    console_line("[input] copy cliclick failed: " + os_error_text(copy_ec.value()));
  }
}

// Standard output and error of one run, collected until both streams end or
// the deadline passes.
struct RunOutput {
  std::string out;
  std::string err;
  bool timed_out = false;
};

// What goes to the run's standard input, written as the run reads it: the
// words (for a tool that takes them there), then the answer to its turn
// notice. The pipe is closed once the last of it has gone, or at once when
// the run will read no more of it (it closed its end, or ended).
struct StdinFeed {
  std::string pending;
  // Whether the pipe closes once `pending` has gone: nothing more is to
  // be written.
  bool close_after = false;
};

// Writes what the pipe takes now of `feed` (the pipe does not block); a
// run that has closed its standard input (or ended) must not end this
// process with SIGPIPE.
void feed_run(platform::Child& child, StdinFeed& feed) {
  const int fd = child.stdin_fd();
  if (fd < 0) return;
  sigset_t pipe_only;
  sigset_t before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  bool broken = false;
  size_t done = 0;
  while (done < feed.pending.size()) {
    const ssize_t wrote = ::write(fd, feed.pending.data() + done, feed.pending.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) break;
    if (wrote <= 0) {
      broken = true;
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  if (broken) {
    const timespec now{};
    (void)::sigtimedwait(&pipe_only, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  feed.pending.erase(0, done);
  if (broken || (feed.pending.empty() && feed.close_after)) {
    feed.pending.clear();
    child.close_stdin();
  }
}

// Offers each whole line of standard output that came to `on_line`; what
// it does not take as a notice goes to the output, and an answer to the
// run's standard input, which then closes.
void take_lines(platform::Child& child, StdinFeed& feed, std::string& pending, std::string& out,
                const ToolLineAnswer& on_line) {
  size_t end = 0;
  while ((end = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    const std::optional<std::string> answer = on_line(line);
    if (!answer) {
      out += line;
      out += '\n';
    } else if (!answer->empty() && child.stdin_fd() >= 0) {
      feed.pending += *answer;
      feed.close_after = true;
      feed_run(child, feed);
    }
  }
}

RunOutput drain(platform::Child& child, StdinFeed& feed, Clock::time_point deadline,
                const ToolLineAnswer& on_line) {
  RunOutput output;
  feed_run(child, feed);
  // The run's standard input is looked at only while something waits to
  // go there.
  pollfd fds[3] = {
      {child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}, {-1, POLLOUT, 0}};
  // Standard output goes through `lines` when notices are looked for.
  std::string lines;
  std::string* sinks[2] = {on_line ? &lines : &output.out, &output.err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      output.timed_out = true;
      break;
    }
    fds[2].fd = feed.pending.empty() ? -1 : child.stdin_fd();
    const int ready = ::poll(fds, 3, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) feed_run(child, feed);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
        if (i == 0 && on_line) take_lines(child, feed, lines, output.out, on_line);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  output.out += lines;
  return output;
}

// What an ended run left in its pipes, read without waiting: once the run
// has been reaped, all it wrote is there (a child of its own that keeps a
// pipe open must not hold this reader).
void collect_buffered(platform::Child& child, RunOutput& output) {
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    while (fds[i].fd >= 0) {
      const int ready = ::poll(&fds[i], 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[i].revents == 0) break;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
}

// The first answer `take` gives for a line of `err`, offered from the last
// line up, each trimmed of white space; nothing when it takes none.
template <typename Take>
auto from_the_last_line(const std::string& err, Take&& take) -> decltype(take(std::string())) {
  const std::string text = utf8_lossy(err);
  size_t end = text.size();
  while (end > 0) {
    const size_t start = text.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    if (auto taken = take(trim_ws(text.substr(from, end - from)))) return taken;
    if (start == std::string::npos) break;
    end = start;
  }
  return {};
}

// The last line of the run's error output that holds more than white
// space; empty when it wrote none.
std::string last_line(const std::string& err) {
  return from_the_last_line(err,
                            [](std::string line) -> std::optional<std::string> {
                              if (line.empty()) return std::nullopt;
                              return line;
                            })
      .value_or(std::string());
}

// How far the run's text got, as the tool said it: the last line of its
// error output that says so, and whether it says every character was sent.
struct HowFar {
  std::string line;
  bool all = false;
  std::string total;
};

// The tool says how far a text got as "all {N} characters were typed" or
// "after {n} of {m} characters", in its signal handler's line and in its
// last line (input_tool/cliclick_x11.cpp); a line the handler wrote can
// come before another that says nothing of it.
std::optional<HowFar> how_far_said(const std::string& err) {
  static const std::regex all_typed("(^|[^0-9])all ([0-9]+) characters were typed");
  static const std::regex part_typed("(^|[^0-9])after ([0-9]+) of ([0-9]+) characters");
  return from_the_last_line(err, [](std::string line) -> std::optional<HowFar> {
    std::smatch got;
    if (std::regex_search(line, got, all_typed)) {
      std::string total = got[2].str();
      return HowFar{std::move(line), true, std::move(total)};
    }
    if (std::regex_search(line, got, part_typed)) {
      const bool all = got[2].str() == got[3].str();
      std::string total = got[3].str();
      return HowFar{std::move(line), all, std::move(total)};
    }
    return std::nullopt;
  });
}

// What a run that was stopped or killed from outside said of its text, for
// the error after `text`: that every character was sent, else the tool's
// words on how far it got, else its last words (after `said`), else
// nothing.
std::string stopped_words(const std::string& err, std::string_view said) {
  if (const std::optional<HowFar> far = how_far_said(err)) {
    if (far->all) return "; all " + far->total + " characters were typed; do not type them again";
    return std::string(said) + far->line;
  }
  if (const std::string line = last_line(err); !line.empty()) return std::string(said) + line;
  return {};
}

// Decimal text to a signed 64-bit integer by truncation toward zero,
// saturating; not-a-number gives 0.
std::optional<int64_t> position_number(const std::string& part) {
  const std::string text = trim_ws(part);
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || end != last) {
    // from_chars refuses out-of-range magnitudes; they saturate instead.
    if (ec == std::errc::result_out_of_range && end == last) {
      return text.find('-') == 0 ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
    }
    return std::nullopt;
  }
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

namespace {

// Whether this process has started a run of the tool. Until it has, no
// keycode can have been lent for it, and the exit has nothing to hand on.
std::atomic<bool> g_tool_started{false};

// run_tool, saying in `stopped` whether the run was stopped at its limit.
Result<ToolRun> run_within(const fs::path& tool, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                           const ToolLineAnswer& on_line, std::string_view input, bool& stopped) {
  stopped = false;
  const bool piped = on_line || !input.empty();
  platform::Command command(tool.string());
  command.args(arguments)
      .stdin_mode(piped ? platform::StdioMode::Pipe : platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Pipe)
      .stderr_mode(platform::StdioMode::Pipe);
  g_tool_started = true;
  auto child = platform::spawn(command);
  if (!child) return fail("cliclick spawn: " + child.error());
  const auto deadline = Clock::now() + limit;
  // Written as the run reads it, beside its output, so a run that reads
  // none of it holds nothing up.
  if (child->stdin_fd() >= 0) {
    (void)::fcntl(child->stdin_fd(), F_SETFL, ::fcntl(child->stdin_fd(), F_GETFL) | O_NONBLOCK);
  }
  StdinFeed feed{std::string(input), !on_line};
  RunOutput output = drain(*child, feed, deadline, on_line);
  auto ended = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - Clock::now(), Clock::duration::zero())));
  if (!output.timed_out && ended && *ended) {
    return ToolRun{**ended, std::move(output.out), std::move(output.err)};
  }
  // A run killed outright would leave the keycodes it lent changed for the
  // rest of the X session; SIGTERM lets it give them back first, and say
  // how far it got. A run stopped by SIGSTOP could do neither: SIGCONT
  // lets it go on to the SIGTERM.
  if (!ended || !*ended) {
    stopped = true;
    (void)child->terminate();
    // Not reaped yet, so the id is still the run's own.
    (void)::kill(child->id(), SIGCONT);
    auto ended_on_term = child->wait_for(grace);
    if (!ended_on_term || !*ended_on_term) {
      (void)child->kill();
      (void)child->wait();
    }
  }
  collect_buffered(*child, output);
  const std::string text =
      "cliclick failed: no answer within " + duration_text(limit) + ", stopped";
  const std::string said = stopped_words(output.err, "; the tool said: ");
  if (said.empty()) return fail(text + "; the tool said nothing of how far it had got");
  return fail(text + said);
}

}  // namespace

Result<ToolRun> run_tool(const fs::path& tool, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                         const ToolLineAnswer& on_line, std::string_view input) {
  bool stopped = false;
  return run_within(tool, arguments, limit, grace, on_line, input, stopped);
}

std::string words_on_stdin(const std::vector<std::string>& words) {
  std::string frame = std::to_string(words.size()) + "\n";
  for (const std::string& word : words) {
    frame += std::to_string(word.size());
    frame += '\n';
    frame += word;
  }
  return frame;
}

std::optional<fs::path> resolve_cliclick() {
  if (auto named = env_text("ZOVA_AGENT_CLICLICK"); named && is_file(*named)) {
    return fs::path(*named);
  }
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    const fs::path exe_dir = exe->parent_path();
    if (is_file(exe_dir / "cliclick")) return exe_dir / "cliclick";
    if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
      const fs::path bin_dir = exe_dir.parent_path() / "Resources" / "mcp-server" / "bin";
      refresh_bundled_copy(bin_dir);
      if (is_file(bin_dir / "cliclick")) return bin_dir / "cliclick";
    }
  }
  if (auto path = env_text("PATH")) {
    size_t start = 0;
    while (start <= path->size()) {
      size_t end = path->find(':', start);
      if (end == std::string::npos) end = path->size();
      const std::string folder = path->substr(start, end - start);
      if (!folder.empty() && is_file(fs::path(folder) / "cliclick")) {
        return fs::path(folder) / "cliclick";
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

namespace {

// One version of a tool's file, as far as its path and what stat says of
// it tell it apart from another. Size and modification time alone do not:
// a copy that keeps the times (cp -p) of a tool of the same size has both.
// Another file put in its place has another inode (or device); a file
// written over in place has a later change time, which no one can set
// back.
struct ToolFileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const ToolFileVersion& other) const {
    const auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return device == other.device && inode == other.inode && size == other.size &&
           same(modified, other.modified) && same(changed, other.changed);
  }
};

std::optional<ToolFileVersion> tool_file_version(const fs::path& tool) {
  struct stat seen {};
  if (::stat(tool.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  return ToolFileVersion{seen.st_dev, seen.st_ino, seen.st_size, seen.st_mtim, seen.st_ctim};
}

// Whether the file holds OWN_OPTIONS_MARK anywhere, read in pieces that
// overlap by less than the mark, so one that spans two pieces is found.
bool file_holds_own_options_mark(const fs::path& tool) {
  const std::string_view mark = input_tool::OWN_OPTIONS_MARK;
  std::ifstream in(tool, std::ios::binary);
  if (!in) return false;
  std::string window;
  std::vector<char> piece(1 << 16);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    window.append(piece.data(), static_cast<size_t>(in.gcount()));
    if (window.find(mark) != std::string::npos) return true;
    if (window.size() >= mark.size()) window.erase(0, window.size() - (mark.size() - 1));
  }
  return false;
}

struct OwnOptionsSeen {
  ToolFileVersion version;
  bool speaks = false;
};

std::mutex g_own_options_mutex;
std::map<fs::path, OwnOptionsSeen> g_own_options_seen;

}  // namespace

bool speaks_own_options(const fs::path& tool) {
  const std::optional<ToolFileVersion> version = tool_file_version(tool);
  if (!version) return false;
  {
    std::lock_guard lock(g_own_options_mutex);
    const auto seen = g_own_options_seen.find(tool);
    if (seen != g_own_options_seen.end() && seen->second.version == *version) {
      return seen->second.speaks;
    }
  }
  // Read without the lock: the hand-on thread may ask meanwhile, and at
  // worst reads the same file once more.
  const bool speaks = file_holds_own_options_mark(tool);
  std::lock_guard lock(g_own_options_mutex);
  g_own_options_seen[tool] = OwnOptionsSeen{*version, speaks};
  return speaks;
}

void set_cached_cliclick_path(std::optional<fs::path> path) {
  std::lock_guard lock(g_cache_mutex);
  g_cached_path = std::move(path);
}

Result<fs::path> cached_cliclick_path() {
  std::lock_guard lock(g_cache_mutex);
  if (g_cached_path) return *g_cached_path;
  if (auto found = resolve_cliclick()) return *found;
  return fail(CLICLICK_MISSING_TEXT);
}

namespace {

// The window a turn notice names ("turn 0x1a00007"); none for a bare
// "turn" or an id that does not read as a whole hexadecimal number.
std::optional<uint64_t> turn_receiver(std::string_view line) {
  constexpr std::string_view PREFIX = "turn 0x";
  if (!line.starts_with(PREFIX) || line.size() == PREFIX.size()) return std::nullopt;
  const std::string_view digits = line.substr(PREFIX.size());
  uint64_t window = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), window, 16);
  if (ec != std::errc() || end != digits.data() + digits.size() || window == 0) return std::nullopt;
  return window;
}

Result<void> run_words(const std::vector<std::string>& words, KeyNotices* notices) {
  auto tool = cached_cliclick_path();
  if (!tool) return fail(tool.error());
  std::vector<std::string> arguments{"-w", "1"};
  // A tool of someone else's gets the command words alone, on its command
  // line: given an option it does not know, it would fail the run, or act
  // on it. Our own takes them on standard input, where no other account
  // reads them (input_tool/command_line.h).
  const bool own = speaks_own_options(*tool);
  if (own) {
    arguments.emplace_back("-d");
    arguments.push_back(std::to_string(CLICLICK_OWN_DEADLINE.count()));
  }
  ToolLineAnswer on_line;
  if (notices != nullptr && own) {
    arguments.emplace_back("-n");
    on_line = [notices](std::string_view line) -> std::optional<std::string> {
      if (line == "turn" || line.starts_with("turn ")) {
        notices->turn = true;
        notices->receiver = turn_receiver(line);
        const bool go = !notices->on_turn || notices->on_turn();
        if (!go) return std::string("stop\n");
        return std::string(notices->text ? "text\n" : "go\n");
      }
      if (line == "grabbed") {
        notices->grabbed = true;
        return std::string();
      }
      if (line == "focus left") {
        notices->focus_left = true;
        return std::string();
      }
      return std::nullopt;
    };
  }
  std::string input;
  if (own) {
    arguments.emplace_back(input_tool::WORDS_ON_STDIN_OPTION);
    input = words_on_stdin(words);
  } else {
    arguments.insert(arguments.end(), words.begin(), words.end());
  }
  bool stopped = false;
  auto run = run_within(*tool, arguments, CLICLICK_RUN_LIMIT, CLICLICK_STOP_GRACE, on_line, input,
                        stopped);
  // A run stopped at the limit was asked to leave its lent keycodes held
  // for its waiter, but may have been killed before it could start one.
  if (stopped) hand_on_lent_keycodes();
  if (!run) return fail(run.error());
  if (run->status.kind == platform::ExitStatus::Kind::Signaled) {
    // Ended from outside, it could leave no hold and start no waiter.
    hand_on_lent_keycodes();
    // Ended from outside: what it had said before, if anything, follows.
    // A text it said nothing of how far it got with may have gone out in
    // part: the caller must look before typing it again.
    const bool text_unaccounted = notices != nullptr && notices->text && !how_far_said(run->err);
    return fail("cliclick failed: the tool was killed by " + signal_text(run->status.signal) +
                stopped_words(run->err, "; it said: ") +
                (text_unaccounted ? "; some of the text may have been typed: look before typing "
                                    "again"
                                  : ""));
  }
  if (!run->status.success() && trim_ws(run->err).empty() && trim_ws(run->out).empty()) {
    return fail("cliclick failed: the tool ended with exit code " +
                std::to_string(run->status.code) + " and said nothing");
  }
  if (!run->status.success()) {
    // A signal has the tool say how far the text got twice (at once, and
    // in its last line): the last line says it alone.
    const std::optional<HowFar> far = how_far_said(run->err);
    const std::string said =
        far && far->line == last_line(run->err) ? far->line : trim_ws(utf8_lossy(run->err));
    // The standard output after the error output, when there is any.
    const std::string out = trim_ws(utf8_lossy(run->out));
    return fail("cliclick failed: " + said + (out.empty() ? "" : " " + out));
  }
  return {};
}

}  // namespace

Result<void> run_cliclick(const std::vector<std::string>& words) {
  return run_words(words, nullptr);
}

Result<void> run_cliclick(const std::vector<std::string>& words, KeyNotices& notices) {
  return run_words(words, &notices);
}

Result<std::pair<int64_t, int64_t>> parse_position(const std::string& output) {
  const std::string text = trim_ws(utf8_lossy(output));
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return fail("bad position: " + text);
  const std::string x_part = text.substr(0, comma);
  const std::string y_part = text.substr(comma + 1);
  auto x = position_number(x_part);
  if (!x) return fail("bad x: " + x_part);
  auto y = position_number(y_part);
  if (!y) return fail("bad y: " + y_part);
  return std::pair<int64_t, int64_t>{*x, *y};
}

namespace {

// The hand-on runs on a thread of its own, so the answer of the call that
// asked for it never waits for it. Asks that come while a run is under way
// are all served by one more run after it: one run at a time and at most
// one waiting, however many runs of the tool end badly meanwhile; the
// thread ends once every ask is served. The state is never destroyed, as
// that thread may still run while a program's static objects go.
struct HandOn {
  std::mutex mutex;
  std::condition_variable served_more;
  bool thread = false;  // a thread serves the asks
  uint64_t asked = 0;
  uint64_t served = 0;  // asks a run that ended (or was never made) stood for
  fs::path tool;        // the tool of the latest ask
};

HandOn& hand_on() {
  static HandOn* const state = new HandOn;
  return *state;
}

void serve_hand_on_asks() {
  HandOn& state = hand_on();
  std::unique_lock lock(state.mutex);
  while (state.served < state.asked) {
    const uint64_t serving = state.asked;
    const fs::path tool = state.tool;
    lock.unlock();
    try {
      // Only the program's own tool lends keycodes; another one is never
      // given a word it does not know. Its file is read here, not by the
      // caller, which may be the event loop.
      if (speaks_own_options(tool)) {
        (void)run_tool(tool, {"--hand-on-lent"}, HAND_ON_LIMIT, CLICLICK_STOP_GRACE);
      }
    } catch (const std::exception&) {
      // Nothing to answer: the holds go to the next run of the tool.
    }
    lock.lock();
    state.served = serving;
    state.served_more.notify_all();
  }
  state.thread = false;
}

}  // namespace

void hand_on_lent_keycodes_at_exit() {
  if (g_tool_started.load()) hand_on_lent_keycodes();
}

void hand_on_lent_keycodes() {
  auto tool = cached_cliclick_path();
  if (!tool) return;
  HandOn& state = hand_on();
  std::lock_guard lock(state.mutex);
  ++state.asked;
  state.tool = std::move(*tool);
  if (state.thread) return;
  try {
    std::thread(serve_hand_on_asks).detach();
    state.thread = true;
  } catch (const std::system_error&) {
    // No thread: nothing is handed on, as after a hand-on run that failed.
    state.served = state.asked;
    state.served_more.notify_all();
  }
}

bool await_hand_on(std::chrono::milliseconds within) {
  HandOn& state = hand_on();
  std::unique_lock lock(state.mutex);
  const uint64_t asked = state.asked;
  return state.served_more.wait_for(lock, within, [&] { return state.served >= asked; });
}

Result<std::pair<int64_t, int64_t>> read_mouse_position() {
  auto tool = cached_cliclick_path();
  if (!tool) return fail(tool.error());
  auto run = speaks_own_options(*tool)
                 ? run_tool(*tool, {input_tool::WORDS_ON_STDIN_OPTION}, CLICLICK_RUN_LIMIT,
                            CLICLICK_STOP_GRACE, {}, words_on_stdin({"p"}))
                 : run_tool(*tool, {"p"});
  if (!run) return fail(run.error());
  if (run->status.kind == platform::ExitStatus::Kind::Signaled) {
    return fail("cliclick p failed: the tool was killed by " + signal_text(run->status.signal) +
                stopped_words(run->err, "; it said: "));
  }
  if (!run->status.success() && trim_ws(run->err).empty()) {
    return fail("cliclick p failed: the tool ended with exit code " +
                std::to_string(run->status.code) + " and said nothing");
  }
  if (!run->status.success()) return fail("cliclick p failed: " + utf8_lossy(run->err));
  return parse_position(run->out);
}

}  // namespace ruzo::automation

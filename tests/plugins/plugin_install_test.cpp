/*
 * Exercises plug-in installation: installing a local folder given as a path, the folder copy
 * beneath it, and installing from a git repository or from a folder carried among the resources.
 * Each test builds its own temporary tree, usually through Fixture, which points a PluginHost at a
 * plug-in root inside a profile folder and at a separate clone staging folder. Results are checked
 * by reading the registry back with read_plugins_registry and comparing copied trees with tree().
 * The git tests share one repository that PluginRepository builds once per suite, and several
 * tests check that a failure leaves the root and the staging folder empty.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/text.h"
#include "platform/process.h"
#include "plugin_test_support.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_install.h"

namespace ruzo::plugins {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Per-test setup whose plug-in root lies three levels below the temporary folder and is not
// created here, so a test can check whether an install created it; only the clone staging folder
// is made at once.
struct Fixture {
  TempDir temp;
  fs::path root = temp.path() / "profile" / ".ruzo-vuzuz" / "webUiPlugins";
  fs::path clone_temp = temp.path() / "tmp";
  std::unique_ptr<PluginHost> host;

  Fixture() {
    fs::create_directories(clone_temp);
    host = std::make_unique<PluginHost>(testing::test_host_options(root, clone_temp));
  }
  // Rebuilds the host from a copy of the default host's options with just the repository URL
  // replaced, so the root and staging paths stay the same.
  Fixture(std::string repository_url) : Fixture() {
    PluginHostOptions options = host->options;
    options.repository_url = std::move(repository_url);
    host = std::make_unique<PluginHost>(std::move(options));
  }
  // Lets the git tests confirm that no clone was left behind after either success or failure.
  bool clone_temp_empty() const { return fs::is_empty(clone_temp); }
};

// The sorted list of relative paths under `dir` (links listed, not entered).
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // The appended @ lets expected lists tell a copied link apart from the file or folder it
    // names.
    paths.push_back(it->path().lexically_relative(dir).string() + (it->is_symlink() ? "@" : ""));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The path arrives with leading blanks and a trailing slash and newline. The name comes from the
// last real component, while source_path keeps the trailing slash, so only the outer whitespace is
// trimmed.
TEST(PluginInstall, FromADirectoryWithTrimmedPathAndName) {
  Fixture f;
  const fs::path source = f.temp.path() / "work" / "demo";
  fs::create_directories(source.parent_path());
  fs::copy(testing::fixture_plugin("demo-plugin"), source, fs::copy_options::recursive);
  auto installed = install_webui_plugin_from_directory(*f.host, "  " + source.string() + "/ \n");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed,
            (json{{"ok", true}, {"name", "demo"}, {"path", (f.root / "demo").string()}}));
  EXPECT_EQ(tree(f.root / "demo"), tree(source));
  const json entry = read_plugins_registry(f.host->options)["demo"];
  EXPECT_EQ(entry["source_path"], source.string() + "/");
  EXPECT_EQ(entry["running"], false);
  EXPECT_EQ(entry["port"], nullptr);
  EXPECT_EQ(entry["auto_start"], false);
  // 19 is the length of a timestamp in the form the listing tests put in their registries.
  EXPECT_EQ(entry["installed_at"].get<std::string>().size(), 19u);
  EXPECT_FALSE(entry.contains("source"));

  // The same folder, now given without padding, is refused by name because an entry of that name
  // already exists.
  auto again = install_webui_plugin_from_directory(*f.host, source.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "插件「demo」已安装");

  // A component that begins with blanks installs under the name without them.
  const fs::path blanks = f.temp.path() / "work" / "  spaced";
  fs::create_directories(blanks);
  auto spaced = install_webui_plugin_from_directory(*f.host, blanks.string());
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ((*spaced)["name"], "spaced");
}

// Every bad path fails with its own error, and the check after the loop shows that no failure
// created the root.
TEST(PluginInstall, FromADirectoryRefusals) {
  Fixture f;
  const fs::path work = f.temp.path() / "work";
  for (const char* folder : {".hidden", "registry", "Registry", "a..b", "tab\tname"}) {
    fs::create_directories(work / folder);
  }
  write_text(work / "file.txt", "x");
  // The system would stop reading at the NUL and copy `.hidden` under the
  // name after it.
  const std::string behind_nul = (work / ".hidden").string() + std::string(1, '\0') + "/good";
  // Missing, non-folder, blank and NUL-bearing paths all fail as a missing folder. Hidden,
  // reserved and root-like final components fail as a bad folder name. Names with .. inside or
  // with a control character fail as a bad plug-in name.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {behind_nul, "目录不存在：" + behind_nul},
      {(work / "file.txt").string(), "目录不存在：" + (work / "file.txt").string()},
      {(work / "nothing").string(), "目录不存在：" + (work / "nothing").string()},
      {"   ", "目录不存在："},
      {(work / ".hidden").string(), "无效的插件目录名"},
      {(work / "registry").string(), "无效的插件目录名"},
      {(work / "a..b").string(), "无效的插件名称"},
      {(work / "tab\tname").string(), "无效的插件名称"},
      {(work / "..").string(), "无效的插件目录名"},
      {"/", "无效的插件目录名"},
  };
  for (const auto& c : cases) {
    auto installed = install_webui_plugin_from_directory(*f.host, c.path);
    ASSERT_FALSE(installed) << c.path;
    EXPECT_EQ(installed.error(), c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(f.root));
  // The reserved name is matched case by case, so Registry installs where registry was refused.
  ASSERT_TRUE(install_webui_plugin_from_directory(*f.host, (work / "Registry").string()));
}

// Every folder named exactly .git is dropped at any depth, and so is the pipe. Files whose names
// only resemble it, such as .GIT and .gitignore, are copied. Links are copied as links and not
// followed, including the one that points back up to the parent.
TEST(PluginInstall, CopyRules) {
  TempDir temp;
  const fs::path source = temp.path() / "src";
  write_text(source / "server.py", "print('x')\n");
  write_text(source / ".gitignore", "*.pyc\n");
  write_text(source / ".GIT", "not the git folder\n");
  write_text(source / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_text(source / "static" / ".git" / "config", "[core]\n");
  write_text(source / "static" / "app.js", "1;\n");
  write_text(temp.path() / "secret.txt", "outside the plug-in\n");
  fs::create_symlink(temp.path() / "secret.txt", source / "link-to-secret");
  fs::create_directory_symlink(temp.path(), source / "static" / "link-to-parent");
  ::mkfifo((source / "pipe").c_str(), 0600);
  ::chmod((source / "server.py").c_str(), 0750);

  const fs::path destination = temp.path() / "root" / "demo";
  fs::create_directories(destination.parent_path());
  ASSERT_TRUE(copy_plugin_folder(source, destination));
  EXPECT_EQ(tree(destination),
            (std::vector<std::string>{".GIT", ".gitignore", "link-to-secret@", "server.py",
                                      "static", "static/app.js", "static/link-to-parent@"}));
  // The link's target is kept verbatim and is not rewritten to point inside the copy.
  EXPECT_EQ(fs::read_symlink(destination / "link-to-secret"), temp.path() / "secret.txt");
  // The execute bits come along (the rest of the mode is the user's default).
  EXPECT_EQ(fs::status(destination / "server.py").permissions() & fs::perms::all &
                (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::owner_exec | fs::perms::group_exec);
  // Regular file contents are copied byte for byte.
  EXPECT_EQ(read_text(destination / "static" / "app.js"), "1;\n");
  // Nothing but the plug-in itself was left in the root.
  EXPECT_EQ(tree(temp.path() / "root").size(), tree(destination).size() + 1);
}

// The walk copies only what it saw as a regular file, but something else
// can take that file's place before it is opened: whatever was opened is
// refused unless it is a regular file, with the copy's usual kind of text,
// and no copy is begun. (/dev/null stands for any device: /dev/zero in its
// place would be read until the disk is full.)
TEST(PluginInstall, ACopyRefusesWhatIsNoRegularFile) {
  TempDir temp;
  const fs::path fifo = temp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(temp.path() / "folder");
  // A pipe and a device both give EINVAL, and a folder gives EISDIR. Each error is reported as
  // os_error_text of that number, and no target entry of any kind appears.
  const struct {
    const char* what;
    fs::path source;
    int err;
  } cases[] = {
      {"a pipe", fifo, EINVAL},
      {"a device", "/dev/null", EINVAL},
      {"a folder", temp.path() / "folder", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = temp.path() / (std::string("copy of ") + c.what);
    auto copied = copy_regular_file(c.source, target);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), os_error_text(c.err));
    EXPECT_FALSE(entry_exists(target));
  }
  // A plain file still copies, which shows the refusals above depend only on the kind of source.
  write_text(temp.path() / "plain", "plain\n");
  ASSERT_TRUE(copy_regular_file(temp.path() / "plain", temp.path() / "copy of plain"));
  EXPECT_EQ(read_text(temp.path() / "copy of plain"), "plain\n");
}

// The mode creation mask of this process while it lives.
class ScopedUmask {
 public:
  // umask returns the previous mask, and the destructor puts it back. An ASSERT that leaves the
  // scope early therefore still restores it.
  explicit ScopedUmask(mode_t mask) : m_saved(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_saved); }

 private:
  mode_t m_saved;
};

// Reads the permission and special bits of the entry itself, using lstat so a link is not
// followed. On failure it returns 07777, which equals no expected mode here, so a missing copy
// fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// A read-only source (as a plug-in folder on a read-only medium, or one
// unpacked without write bits) gives an ordinary, writable copy.
TEST(PluginInstall, CopiesTakeTheUsersDefaultModes) {
  TempDir temp;
  const fs::path source = temp.path() / "src";
  write_text(source / "server.py", "");
  write_text(source / "run.sh", "");
  write_text(source / "static" / "app.js", "");
  // Source read bits are not carried over. Each copy gets 0666 for a plain file, or 0777 for an
  // executable file or a folder, less the mask. For example, run.sh at 0555 under 027 becomes 0777
  // & ~027 = 0750, and app.js at 0400 under 022 becomes 0644.
  const struct {
    const char* path;  // "" is the plug-in folder itself
    mode_t source_mode;
    mode_t copy_mode_022;
    mode_t copy_mode_027;
  } cases[] = {
      {"server.py", 0444, 0644, 0640},
      {"run.sh", 0555, 0755, 0750},
      {"static/app.js", 0400, 0644, 0640},
      {"static", 0555, 0755, 0750},
      {"", 0555, 0755, 0750},
  };
  // The plug-in folder itself, the empty path, is made read-only last, after the entries inside it
  // have had their modes set.
  for (const auto& c : cases) ::chmod((source / c.path).c_str(), c.source_mode);
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    const fs::path destination = temp.path() / ("copy-" + std::to_string(mask));
    {
      ScopedUmask umask(mask);
      ASSERT_TRUE(copy_plugin_folder(source, destination));
    }
    for (const auto& c : cases) {
      EXPECT_EQ(mode_of(destination / c.path), mask == 022 ? c.copy_mode_022 : c.copy_mode_027)
          << c.path << " with umask " << std::oct << mask;
    }
  }
  // Write bits go back on the source so TempDir can remove the read-only folders when it cleans
  // up.
  for (const auto& c : cases) ::chmod((source / c.path).c_str(), 0755);
}

// The same for a user other than root, whom a folder without write bits
// really stops: the installed plug-in can be changed and removed.
TEST(PluginInstall, AnotherUserInstallsFromAReadOnlyFolder) {
  // Root is not stopped by missing write bits, so the install runs in a child process as NOBODY.
  // The home folder is handed to that user, and the parent folders are opened with 0755 so the
  // child can reach the read-only source.
  TempDir temp;
  constexpr uid_t NOBODY = 65534;
  const fs::path source = temp.path() / "shared" / "demo";
  write_text(source / "server.py", "print('demo')\n");
  write_text(source / "static" / "app.js", "1;\n");
  const fs::path home = temp.path() / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), NOBODY, NOBODY), 0);
  ::chmod(temp.path().c_str(), 0755);
  ::chmod((temp.path() / "shared").c_str(), 0755);
  for (const char* file : {"server.py", "static/app.js"}) ::chmod((source / file).c_str(), 0444);
  ::chmod((source / "static").c_str(), 0555);
  ::chmod(source.c_str(), 0555);

  const int code = testing::run_in_child_as(NOBODY, NOBODY, [&] {
    PluginHost host(testing::test_host_options(home / "webUiPlugins", home));
    auto installed = install_webui_plugin_from_directory(host, source.string());
    if (!installed) {
      std::fprintf(stderr, "install: %s\n", installed.error().c_str());
      return 1;
    }
    const fs::path copy = home / "webUiPlugins" / "demo";
    // Writing into the copied static folder shows that the copy of a 0555 folder is writable by
    // its owner.
    if (!std::ofstream(copy / "static" / "added.txt").put('x')) return 2;
    std::error_code ec;
    // Removal needs write bits on every copied folder, so this fails if any read-only mode was
    // carried over.
    fs::remove_all(copy, ec);
    if (ec) {
      std::fprintf(stderr, "remove: %s\n", ec.message().c_str());
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "1: the install failed, 2: the copy cannot be written into, "
                        "3: it cannot be removed, 125: the user could not be changed";
  ::chmod(source.c_str(), 0755);
  ::chmod((source / "static").c_str(), 0755);
}

// The longest name the name check lets through fits everywhere the install
// puts it, the staging folder included.
TEST(PluginInstall, TheLongestNameInstalls) {
  // 255 is NAME_MAX on Linux, the longest a single path component may be.
  Fixture f;
  const std::string name(255, 'n');
  const fs::path source = f.temp.path() / "work" / name;
  write_text(source / "server.py", "");
  auto installed = install_webui_plugin_from_directory(*f.host, source.string());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["name"], name);
  EXPECT_TRUE(fs::exists(f.root / name / "server.py"));
  EXPECT_TRUE(read_plugins_registry(f.host->options).contains(name));
}

// Files of this process may grow to `bytes` at most while it lives; a
// write past that fails with EFBIG instead of raising SIGXFSZ. Holds for
// every user, root included.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered, and the hard limit is kept so the destructor can raise it
  // again. SIGXFSZ is ignored before the limit is set, so an oversized write returns EFBIG instead
  // of killing the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_handler);
  }

 private:
  rlimit m_saved{};
  void (*m_handler)(int) = nullptr;
};

// The 1-byte a.txt fits under the 16-byte limit but the 64-byte large.bin does not, so the copy
// fails partway. The root must still be empty afterwards, and a second attempt without the limit
// succeeds into the same destination.
TEST(PluginInstall, ACopyThatFailsLeavesNothingAndCanBeRetried) {
  TempDir temp;
  const fs::path source = temp.path() / "src";
  write_text(source / "a.txt", "a");
  write_text(source / "nested" / "large.bin", std::string(64, 'x'));
  const fs::path root = temp.path() / "root";
  fs::create_directories(root);
  {
    FileSizeLimit limit(16);
    auto copied = copy_plugin_folder(source, root / "demo");
    ASSERT_FALSE(copied);
    // 27 is the errno EFBIG, and the error gives its system text followed by the number.
    EXPECT_EQ(copied.error(), "File too large (os error 27)");
  }
  EXPECT_TRUE(fs::is_empty(root));
  ASSERT_TRUE(copy_plugin_folder(source, root / "demo"));
  EXPECT_EQ(read_text(root / "demo" / "nested" / "large.bin"), std::string(64, 'x'));
}

// The profile folder contains the plug-in root, so copying it would copy it into itself. The
// install refuses this and leaves the root present but empty.
TEST(PluginInstall, ASourceHoldingTheRootIsRefused) {
  Fixture f;
  const fs::path profile = f.temp.path() / "profile";
  write_text(profile / "server.py", "");
  auto installed = install_webui_plugin_from_directory(*f.host, profile.string());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "复制插件失败: 源目录包含插件目录，不能把目录复制到它自身之中");
  EXPECT_FALSE(fs::exists(f.root / "profile"));
  EXPECT_TRUE(fs::is_empty(f.root));
}

// Builds one repository for the whole suite with make_plugin_repo.py, allowing up to 60 seconds. A
// failed build is remembered in s_ready, so each test fails in SetUp with a clear message.
class PluginRepository : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    platform::Command make("python3");
    make.arg((testing::fixture_plugins_dir() / "make_plugin_repo.py").string())
        .arg((s_dir->path() / "repo").string());
    auto made = platform::run_capture(make, std::chrono::seconds(60));
    s_ready = made && made->status.success();
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_ready) << "the repository fixture could not be built"; }
  static std::string url() { return "file://" + (s_dir->path() / "repo").string(); }

  static inline TempDir* s_dir = nullptr;
  static inline bool s_ready = false;
};

// Only the requested folder of the clone is installed, with exactly its three files. A registry
// entry from a clone has neither source nor source_path, and staging is emptied afterwards.
TEST_F(PluginRepository, InstallsAPluginFromAShallowClone) {
  Fixture f(url());
  auto installed = install_webui_plugin(*f.host, "demo-plugin");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(
      *installed,
      (json{{"ok", true}, {"name", "demo-plugin"}, {"path", (f.root / "demo-plugin").string()}}));
  EXPECT_EQ(tree(f.root / "demo-plugin"),
            (std::vector<std::string>{".gitignore", "plugin-name.md", "server.py"}));
  const json entry = read_plugins_registry(f.host->options)["demo-plugin"];
  EXPECT_FALSE(entry.contains("source"));
  EXPECT_FALSE(entry.contains("source_path"));
  EXPECT_TRUE(f.clone_temp_empty());
}

// A name absent from the clone fails with the name quoted, and neither staging nor the root keeps
// anything.
TEST_F(PluginRepository, APluginMissingFromTheRepository) {
  Fixture f(url());
  auto installed = install_webui_plugin(*f.host, "not-there");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "仓库中未找到插件「not-there」");
  EXPECT_TRUE(f.clone_temp_empty());
  EXPECT_FALSE(fs::exists(f.root / "not-there"));
}

// The error is the fixed prefix followed by git's standard error, unchanged and ending in its
// newline.
TEST_F(PluginRepository, GitsOwnErrorText) {
  Fixture f("file://" + (s_dir->path() / "no-such-repo").string());
  auto installed = install_webui_plugin(*f.host, "demo-plugin");
  ASSERT_FALSE(installed);
  const std::string prefix = "仓库拉取失败: ";
  ASSERT_EQ(installed.error().substr(0, prefix.size()), prefix);
  const std::string message = installed.error().substr(prefix.size());
  // git's standard error unchanged: its progress line, then its complaint.
  EXPECT_EQ(message.substr(0, 13), "Cloning into ");
  EXPECT_NE(message.find("\nfatal: "), std::string::npos);
  EXPECT_NE(message.find("no-such-repo"), std::string::npos);
  EXPECT_EQ(message.back(), '\n');
  EXPECT_TRUE(f.clone_temp_empty());
}

// A git command that cannot even start gives the git clone prefix, which differs from the prefix
// for a clone that runs and fails. It still leaves staging empty.
TEST_F(PluginRepository, GitThatCannotRun) {
  Fixture f(url());
  PluginHostOptions options = f.host->options;
  options.git_command = [] { return platform::Command("/nonexistent/git"); };
  PluginHost host(std::move(options));
  auto installed = install_webui_plugin(host, "demo-plugin");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().substr(0, std::string("git clone 失败: ").size()),
            "git clone 失败: ");
  EXPECT_TRUE(f.clone_temp_empty());
}

// A repository that asks for credentials (private, or missing behind a
// login) fails at once with git's own text: no terminal prompt and no
// askpass program the environment names, which would wait for an answer
// nobody gives.
TEST(PluginInstall, ARepositoryAskingForCredentialsFailsAtOnce) {
  TempDir temp;
  // The local server answers every request with 401 and a Basic challenge, so any clone must ask
  // for credentials.
  httplib::Server server;
  server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
    response.set_header("WWW-Authenticate", "Basic realm=\"plugins\"");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const fs::path asked = temp.path() / "asked";
  const fs::path askpass = temp.path() / "askpass.sh";
  // The script appends each prompt it gets to the file asked, so the file exists only if git
  // called the program.
  write_text(askpass, "#!/bin/sh\necho \"$1\" >> '" + asked.string() + "'\n");
  ::chmod(askpass.c_str(), 0755);
  ScopedEnv git_askpass("GIT_ASKPASS", askpass.string());
  ScopedEnv ssh_askpass("SSH_ASKPASS", askpass.string());
  // HOME, XDG_CONFIG_HOME and GIT_CONFIG_NOSYSTEM keep the user's and the system's git
  // configuration, and any credential helper they name, out of this run.
  ScopedEnv home("HOME", temp.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", temp.path().string());
  ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");

  Fixture f("http://127.0.0.1:" + std::to_string(port) + "/private.git");
  auto installed = install_webui_plugin(*f.host, "demo-plugin");
  // The server is stopped and joined before any ASSERT can return. Destroying a still joinable
  // std::thread would call std::terminate.
  server.stop();
  serving.join();
  ASSERT_FALSE(installed);
  const std::string prefix = "仓库拉取失败: ";
  ASSERT_EQ(installed.error().substr(0, prefix.size()), prefix) << installed.error();
  EXPECT_NE(installed.error().find("terminal prompts disabled"), std::string::npos)
      << installed.error();
  EXPECT_FALSE(fs::exists(asked)) << "asked for: " << read_text(asked);
  EXPECT_TRUE(f.clone_temp_empty());
}

// A folder named after the plug-in under resources/webui is installed by copying it, and
// git_command fails the test if it is ever called. The stale running and port values in the
// registry are reset, the entry is marked bundled, and the other entry stays as it was.
TEST(PluginInstall, ACarriedPluginIsCopiedWithoutGit) {
  Fixture f;
  PluginHostOptions options = f.host->options;
  options.resource_dirs = {f.temp.path() / "resources"};
  options.repository_url = "file:///nonexistent";
  options.git_command = [] {
    ADD_FAILURE() << "git was run";
    return platform::Command("/nonexistent/git");
  };
  PluginHost host(std::move(options));
  fs::create_directories(f.temp.path() / "resources" / "webui");
  fs::copy(testing::fixture_plugin("demo-plugin"), f.temp.path() / "resources" / "webui" / "rirur",
           fs::copy_options::recursive);
  write_text(f.root / "plugins.json", R"({"rirur": {"running": true, "port": 8095}, "other": {}})");
  auto installed = install_webui_plugin(host, "rirur");
  ASSERT_TRUE(installed) << installed.error();
  const json registry = read_plugins_registry(host.options);
  EXPECT_EQ(registry["rirur"]["source"], "bundled");
  EXPECT_EQ(registry["rirur"]["running"], false);
  EXPECT_EQ(registry["rirur"]["port"], nullptr);
  EXPECT_EQ(registry["other"], json::object());
  EXPECT_TRUE(fs::exists(f.root / "rirur" / "server.py"));
}

}  // namespace
}  // namespace ruzo::plugins

/*
 * POSIX file helpers: creating private folders one level at a time, reading a whole file, and
 * replacing a file by writing a flushed temporary file in the same folder and renaming it over the
 * target. replace_file_atomically runs write_temp_beside then rename_over. Callers may run the two
 * halves apart; each half removes the temporary file when it fails after creating it. is_file and
 * is_dir read any error as false.
 */
#include "core/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "core/text.h"

namespace ruzo {

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The system would create the folder named by the text before a NUL.
  if (holds_nul(dir.native())) return fail(os_error_text(ENOENT));
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Skips the root and the empty part a trailing slash yields: "/a/b/" iterates "/", "a", "b",
    // "", so mkdir runs only for /a and /a/b.
    if (part == partial.root_path() || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      // EEXIST alone is not enough: a plain file or dangling link with that name fails stat or
      // S_ISDIR, and creation stops with the error.
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(os_error_text(err));
    }
    return fail(os_error_text(err));
  }
  return {};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the bytes taken are dropped, and the rest is tried again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO; the fstat check then refuses anything but a
  // regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return fail(os_error_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fail(os_error_text(err));
  }
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& target,
                                                std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  auto folder = target.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  // The pid keeps names apart across processes and the counter within one. A name held by a
  // leftover file is retried, up to 100 attempts.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)));
    // O_EXCL with O_NOFOLLOW never opens an existing file or a link under that name.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (fd < 0) return fail(os_error_text(EEXIST));
  // The data is flushed before the path is returned, so a later rename puts only content already
  // on disk in place.
  if (!write_all(fd, data) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  return temp;
}

Result<void> rename_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
  // Temp and target are in the same folder, so the rename replaces the target in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view data) {
  auto temp = write_temp_beside(target, data);
  if (!temp) return fail(temp.error());
  return rename_over(*temp, target);
}

uint64_t epoch_millis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace ruzo

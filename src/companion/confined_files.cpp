/*
 * Path and descriptor helpers for reading inside one folder. canonical_path, is_within and
 * relative_to work on realpath-resolved strings. open_confined opens without following a final
 * link, then reads the descriptor's own path back from /proc/self/fd and refuses it unless it lies
 * under the root, so containment is judged on the object actually opened. FileHandle and DirHandle
 * close what they hold when destroyed. read_up_to, read_at and list_folder read through them and
 * retry reads that a signal interrupts.
 */
#include "companion/confined_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/text.h"

namespace ruzo::companion {

Result<std::string> canonical_path(const std::string& path) {
  // A NUL would end the path the system sees early: "a.log\0/../x" must not
  // name a.log. No file has such a name.
  if (path.empty() || holds_nul(path)) return fail(os_error_text(ENOENT));
  // With a null buffer realpath allocates the result itself, so the unique_ptr frees it with
  // std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail(os_error_text(errno));
  return std::string(resolved.get());
}

bool is_within(std::string_view root, std::string_view target) {
  // Canonical paths carry no trailing "/" except the root folder itself, so a
  // component boundary is either the end of the target or a "/" right after
  // the root's text.
  if (root == "/") return !target.empty() && target.front() == '/';
  // Example: root "/ws" and target "/ws2/a" pass the prefix test but fail the boundary test,
  // because the next byte is '2', not '/'.
  if (!target.starts_with(root)) return false;
  return target.size() == root.size() || target[root.size()] == '/';
}

std::string relative_to(std::string_view root, std::string_view target) {
  if (!is_within(root, target)) return std::string(target);
  if (target.size() == root.size()) return {};
  // Skips the separating "/": root "/ws" with target "/ws/a/b" gives "a/b"; root "/" with target
  // "/etc" gives "etc".
  const size_t start = root == "/" ? 1 : root.size() + 1;
  return std::string(target.substr(start));
}

std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

void DirCloser::operator()(DIR* dir) const {
  if (dir != nullptr) ::closedir(dir);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the other's is taken over. The self check stops
    // self-assignment from closing the descriptor it would then keep.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (m_fd >= 0) ::close(m_fd);
}

// Afterwards this object no longer closes the descriptor; whoever took the number must close it.
int FileHandle::release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

Result<ConfinedFile> open_confined(const std::string& path, const std::string& root,
                                   std::string_view outside_text) {
  ConfinedFile file;
  if (holds_nul(path)) return fail(os_error_text(ENOENT));
  // O_NONBLOCK makes a FIFO open at once instead of waiting for a writer; O_NOFOLLOW makes the
  // open fail on a final symbolic link.
  file.handle = FileHandle(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.handle.get() < 0) return fail(os_error_text(errno));
  if (::fstat(file.handle.get(), &file.info) != 0) return fail(os_error_text(errno));

  // Where the descriptor really points: a folder on the way may have been
  // replaced by a link between canonicalisation and open.
  const std::string fd_link = "/proc/self/fd/" + std::to_string(file.handle.get());
  std::string opened(PATH_MAX, '\0');
  // readlink adds no NUL, so the returned length is what cuts the buffer down to the path.
  const ssize_t length = ::readlink(fd_link.c_str(), opened.data(), opened.size());
  if (length < 0) return fail(os_error_text(errno));
  opened.resize(static_cast<size_t>(length));
  if (!is_within(root, opened)) return fail(std::string(outside_text));

  // Reads from here on may wait like any ordinary file read.
  const int flags = ::fcntl(file.handle.get(), F_GETFL);
  // If the flags cannot be read, the descriptor simply stays non-blocking.
  if (flags >= 0) (void)::fcntl(file.handle.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<std::string> read_up_to(int fd, uint64_t limit) {
  std::string out;
  constexpr uint64_t CHUNK = 64 * 1024;
  // A zero limit returns an empty string without reading.
  while (out.size() < limit) {
    const uint64_t want = std::min<uint64_t>(CHUNK, limit - out.size());
    const size_t held = out.size();
    // The string grows by at most 64 KiB before each read and is cut back to what arrived. With
    // limit 100000 the reads ask for 65536 and then 34464 bytes.
    out.resize(held + want);
    const ssize_t got = ::read(fd, out.data() + held, want);
    if (got < 0) {
      if (errno == EINTR) {
        // An interrupted read undoes the growth and tries the same chunk again.
        out.resize(held);
        continue;
      }
      return fail(os_error_text(errno));
    }
    out.resize(held + static_cast<size_t>(got));
    if (got == 0) break;
  }
  return out;
}

Result<std::string> read_at(int fd, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  size_t held = 0;
  while (held < length) {
    // pread leaves the descriptor's offset alone; each call continues at offset plus the bytes
    // already held.
    const ssize_t got =
        ::pread(fd, out.data() + held, length - held, static_cast<off_t>(offset + held));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // End of file ends the loop, and the string is cut to the bytes actually read.
    if (got == 0) break;
    held += static_cast<size_t>(got);
  }
  out.resize(held);
  return out;
}

Result<std::vector<ListedName>> list_folder(const std::string& folder) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return fail(os_error_text(errno));
  std::vector<ListedName> names;
  while (true) {
    // readdir returns null both at the end and on error, so only a reset errno tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.push_back(ListedName{std::string(name), entry->d_type});
  }
  return names;
}

}  // namespace ruzo::companion

#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ruzo::companion {

// File access confined to one folder (the workspace, the runtime-log folder):
// canonical paths, the containment test by path components, and a read that
// cannot be steered outside the folder, hung by a FIFO or made to load more
// than it needs. Plain functions without state; any thread.

// The canonical form of `path` (realpath: absolute, links, "." and ".."
// resolved). Fails with the system's error text; a path holding a NUL byte
// names no file ("No such file or directory (os error 2)").
Result<std::string> canonical_path(const std::string& path);

// Whether canonical `target` is canonical `root` itself or lies under it,
// compared component by component, byte for byte ("/ws2" is not under "/ws").
bool is_within(std::string_view root, std::string_view target);

// `target` relative to `root` ("" for the root itself); `target` must satisfy
// is_within(root, target). The whole target when it does not.
std::string relative_to(std::string_view root, std::string_view target);

// The final name component of a path ("" when there is none: "/", "", or a
// final "." or ".."); trailing "/" are ignored.
std::string_view final_component(std::string_view path);

// An open descriptor, closed with the object.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : m_fd(fd) {}
  FileHandle(FileHandle&& other) noexcept : m_fd(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return m_fd; }
  int release();

 private:
  int m_fd = -1;
};

// An open folder listing, closed with the object.
struct DirCloser {
  void operator()(DIR* dir) const;
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct ConfinedFile {
  FileHandle handle;
  struct stat info {};
};

// Opens canonical `path` for reading without following a final link and
// without blocking (a FIFO opens at once and is then refused by the caller's
// type test), and checks on the descriptor that the opened object still lies
// inside canonical `root` (a folder swapped for a link meanwhile). `info` is
// the descriptor's fstat. Failures: the system's error text; an object found
// outside `root` fails with `outside_text`.
Result<ConfinedFile> open_confined(const std::string& path, const std::string& root,
                                   std::string_view outside_text);

// Reads from the descriptor's current offset until end of file or until
// `limit` bytes are held. Fails with the system's error text.
Result<std::string> read_up_to(int fd, uint64_t limit);

// Reads `length` bytes at `offset` (fewer only at end of file).
Result<std::string> read_at(int fd, uint64_t offset, uint64_t length);

// The names of one folder in the system's order, "." and ".." left out, each
// with the type the listing reports (DT_UNKNOWN when the file system reports
// none). Fails with the system's error text, also for an entry that cannot be
// read; no partial list.
struct ListedName {
  std::string name;
  unsigned char type = 0;
};
Result<std::vector<ListedName>> list_folder(const std::string& folder);

}  // namespace ruzo::companion

#include "automation/input_tool/lent_keycodes.h"

#include <X11/Xatom.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {

LendRecord::LendRecord(Display* display)
    : m_display(display),
      m_root(DefaultRootWindow(display)),
      m_atom(intern(display, "_RUZO_INPUT_LENT_KEYCODES")),
      m_owner(XCreateWindow(display, m_root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, 0, nullptr)),
      m_mark(random_mark()) {
  XChangeProperty(m_display, m_owner, m_atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&m_mark), 1);
}

LendRecord::Entries LendRecord::read() {
  Entries entries;
  const std::vector<unsigned long> list = read_list(m_root);
  for (size_t i = 0; i + 2 < list.size(); i += 3) {
    entries.push_back(
        Entry{static_cast<Window>(list[i]), list[i + 1], static_cast<KeyCode>(list[i + 2])});
  }
  return entries;
}

void LendRecord::write(const Entries& entries) {
  if (entries.empty()) {
    XDeleteProperty(m_display, m_root, m_atom);
    return;
  }
  std::vector<unsigned long> values;
  for (const Entry& entry : entries) {
    values.push_back(entry.owner);
    values.push_back(entry.mark);
    values.push_back(entry.code);
  }
  XChangeProperty(m_display, m_root, m_atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
}

bool LendRecord::alive(const Entry& entry) {
  if (is_mine(entry)) return true;
  XSync(m_display, False);
  clear_x_error();
  const std::vector<unsigned long> mark = read_list(entry.owner);
  XSync(m_display, False);
  return take_x_error() == 0 && mark.size() == 1 && mark[0] == entry.mark;
}

unsigned long LendRecord::random_mark() {
  unsigned long mark = 0;
  if (FILE* source = std::fopen("/dev/urandom", "rb")) {
    if (std::fread(&mark, sizeof mark, 1, source) != 1) mark = 0;
    std::fclose(source);
  }
  mark ^= static_cast<unsigned long>(::getpid()) ^
          static_cast<unsigned long>(SteadyClock::now().time_since_epoch().count());
  return mark & 0xFFFFFFFFUL;
}

std::vector<unsigned long> LendRecord::read_list(Window window) {
  std::vector<unsigned long> list;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(m_display, window, m_atom, 0, 65536, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    list.assign(values, values + items);
  }
  if (data != nullptr) XFree(data);
  return list;
}

}  // namespace ruzo::input_tool

/*
 * Stores commands, owning each through a unique pointer while two lists of raw pointers serve
 * lookup by name length and listing in registration order; the first bad or repeated name becomes
 * the table's error.
 */
#include "shell/command_table.h"

namespace ruzo::shell {

std::string not_available_text(std::string_view command) {
  std::string text(command);
  text += " is not available yet";
  return text;
}

std::string exception_text(std::string_view what) {
  std::string text = "internal task error: ";
  text.append(what);
  return text;
}

void CommandTable::insert(Command command) {
  // Once an error is recorded, every later insert is ignored, so finish reports the first one.
  if (m_error) return;
  const std::size_t length = command.name.size();
  if (length == 0 || length > MAX_NAME_LENGTH) {
    m_error = "invalid command name: " + command.name;
    return;
  }
  if (find(command.name) != nullptr) {
    m_error = "duplicate command registration: " + command.name;
    return;
  }
  auto owned = std::make_unique<Command>(std::move(command));
  m_by_length[length].push_back(owned.get());
  m_order.push_back(owned.get());
  m_commands.push_back(std::move(owned));
}

Result<void> CommandTable::finish() const {
  if (m_error) return fail(*m_error);
  return {};
}

const Command* CommandTable::find(std::string_view name) const {
  if (name.size() > MAX_NAME_LENGTH) return nullptr;
  // Only names of equal length are compared, e.g. "tts_stop" (8 bytes) is checked against the
  // group at index 8 alone.
  for (const Command* command : m_by_length[name.size()]) {
    if (std::string_view(command->name) == name) return command;
  }
  return nullptr;
}

}  // namespace ruzo::shell

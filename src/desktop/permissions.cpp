/*
 * Decides whether a page may run a named command. check lets program commands (names without a
 * colon) through for local pages. Otherwise it looks the name up and accepts the first entry whose
 * page rule fits and whose window or web-view globs match the label through glob_match; anything
 * else gets the refusal text.
 */
#include "desktop/permissions.h"

namespace ruzo::desktop {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice and no
  // recursion on hostile patterns.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // A star records where it sits and where the text stood, so a later mismatch can retry with
    // the star swallowing one more character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // For a*c against abc, b fails against c, so the star takes b and matching resumes with c at
      // t 2.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PermissionTable::PermissionTable(std::map<std::string, std::vector<PermissionEntry>> entries)
    : m_entries(std::move(entries)) {}

std::size_t PermissionTable::entry_count() const {
  std::size_t n = 0;
  for (const auto& [name, list] : m_entries) n += list.size();
  return n;
}

bool is_builtin_command(std::string_view name) {
  return name.find(':') != std::string_view::npos;
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

Result<void> PermissionTable::check(std::string_view name, std::string_view window_label,
                                    PageKind page) const {
  if (!is_builtin_command(name) && page == PageKind::Local) return {};
  auto it = m_entries.find(std::string(name));
  if (it != m_entries.end()) {
    for (const auto& entry : it->second) {
      if (entry.local_only && page != PageKind::Local) continue;
      for (const auto& pattern : entry.windows) {
        if (glob_match(pattern, window_label)) return {};
      }
      // One web view per window, labelled like its window.
      for (const auto& pattern : entry.webviews) {
        if (glob_match(pattern, window_label)) return {};
      }
    }
  }
  return fail(not_allowed_text(name));
}

}  // namespace ruzo::desktop

// Small text helpers shared by the command line, the data folder and the
// node: white-space trimming and the one rule for peer URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace z1 {

// ASCII white space (space, tab, CR, LF, vertical tab, form feed).
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Every trailing "/" removed.
inline std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A peer entry (a line of "peers.txt" or a command-line piece): trimmed,
// trailing "/" removed; absent when that leaves nothing or a comment.
inline std::optional<std::string> peer_entry(std::string_view raw) {
  std::string_view s = strip_slashes(trim(raw));
  if (s.empty() || s.front() == '#') return std::nullopt;
  return std::string(s);
}

// Splits at every `sep`; empty pieces are kept.
inline std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace z1

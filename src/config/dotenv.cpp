#include "config/dotenv.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace ndd::config {
namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// After a closing quote only blanks and an optional comment may follow.
bool only_trailer(std::string_view rest) {
  rest = trim_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

enum class LineKind { Skip, Entry, Bad };

LineKind parse_line(std::string_view line, std::string& name, std::string& value) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos) return LineKind::Bad;
  std::string_view head = trim_blanks(line);
  if (head.empty() || head.front() == '#') return LineKind::Skip;

  auto eq = line.find('=');
  if (eq == std::string_view::npos) return LineKind::Bad;
  std::string_view lhs = trim_blanks(line.substr(0, eq));
  if (lhs.starts_with("export") && lhs.size() > 6 && is_blank(lhs[6])) lhs = trim_blanks(lhs.substr(7));
  if (lhs.empty() || !is_name_start(lhs.front())) return LineKind::Bad;
  for (char c : lhs)
    if (!is_name_char(c)) return LineKind::Bad;
  name.assign(lhs);

  std::string_view raw = line.substr(eq + 1);
  value.clear();
  if (raw.empty() || (raw.front() != '\'' && raw.front() != '"')) {
    value.assign(raw);
    return LineKind::Entry;
  }
  const char quote = raw.front();
  for (std::size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == quote) return only_trailer(raw.substr(i + 1)) ? LineKind::Entry : LineKind::Bad;
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      char next = raw[i + 1];
      if (next == 'n' || next == '"' || next == '\\') {
        value += next == 'n' ? '\n' : next;
        ++i;
        continue;
      }
    }
    value += c;
  }
  return LineKind::Bad;  // no closing quote on this line
}

}  // namespace

DotenvFile parse_dotenv(std::string_view content) {
  DotenvFile file;
  std::size_t line_no = 0;
  std::string name, value;
  while (!content.empty()) {
    ++line_no;
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    switch (parse_line(line, name, value)) {
      case LineKind::Skip: break;
      case LineKind::Entry: file.entries.emplace_back(name, value); break;
      case LineKind::Bad: file.stopped_at_line = line_no; return file;
    }
  }
  return file;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (!dir.has_relative_path()) return std::nullopt;  // reached the root
    dir = dir.parent_path();
  }
}

std::optional<DotenvFile> read_nearest_dotenv(const std::filesystem::path& start) {
  auto path = find_dotenv(start);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_dotenv(text.str());
}

}  // namespace ndd::config

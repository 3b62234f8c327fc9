/*
 * Runs a migration step's SQL files in order and, on the way down, its built-in rollback texts.
 * Each text goes to the schema manager whole or cut into statements, as the step's mode says. The
 * first error ends the run and is returned; nothing here undoes what ran before it, so that is
 * left to the caller's transaction.
 */
#include "init/migrate/file_step.hpp"

#include <algorithm>
#include <cctype>

#include "nivaro_observability/log.hpp"

namespace ndd::init::migrate {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because toupper is undefined for negative char values, which
  // non-ASCII bytes can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

// Gathers lines in a buffer and emits it at each statement end. The lines "a", "b;" and "c;" give
// two statements, "a\nb;" and "c;". While in_trigger is set, a line ending in a plain ";" does not
// cut, so the body stays with its CREATE TRIGGER.
std::vector<std::string> split_sql_statements(std::string_view text) {
  std::vector<std::string> out;
  std::string buffer;
  bool in_trigger = false;
  auto emit = [&] {
    auto t = trim(buffer);
    out.emplace_back(t);
    buffer.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);

    const auto trimmed = trim(line);
    // Skipped inside a trigger body too, and before the buffer is touched, so a comment between
    // two statements leaves no text behind.
    if (trimmed.empty() || trimmed.starts_with("--")) continue;
    const auto up = upper(trimmed);
    const bool starts_trigger = up.starts_with("CREATE TRIGGER");
    buffer.append(line);
    buffer.push_back('\n');
    if (in_trigger || starts_trigger) {
      // Tested on the opening line as well, so a trigger written on one line is emitted at once.
      // The upper-case copy lets "end;" match too.
      if (up.ends_with("END;")) {
        emit();
        in_trigger = false;
      } else {
        in_trigger = true;
      }
    } else if (trimmed.ends_with(';')) {
      emit();
    }
  }
  // Keeps a last statement that lacks its semicolon; a file of only comments and blank lines
  // yields none.
  if (!trim(buffer).empty()) emit();
  return out;
}

boost::asio::awaitable<Result<void, db::DbError>> run_sql_text(SchemaManager& manager, std::string text,
                                                              SqlRunMode mode) {
  if (mode == SqlRunMode::WholeText) co_return co_await manager.execute_unprepared(std::move(text));
  for (auto& statement : split_sql_statements(text)) {
    if (auto r = co_await manager.execute(std::move(statement)); !r) co_return r;
  }
  co_return Result<void, db::DbError>{};
}

boost::asio::awaitable<Result<void, db::DbError>> FileStep::up(SchemaManager& manager) const {
  NLOG_INFO(def_.target, "{}: starting", def_.label);
  for (const auto& file : def_.files) {
    auto text = loader_(def_.label, file.path);
    if (!text) co_return unexpected(text.error());
    if (auto r = co_await run_sql_text(manager, std::move(*text), mode_); !r) co_return r;
    // The line's template is data, so fmt checks it at run time: a malformed one throws instead of
    // failing to compile.
    if (!file.progress.empty()) NLOG_INFO(def_.target, "{}", fmt::format(fmt::runtime(file.progress), def_.label));
  }
  NLOG_INFO(def_.target, "{}", fmt::format(fmt::runtime(def_.completed_line), def_.label));
  co_return Result<void, db::DbError>{};
}

boost::asio::awaitable<Result<void, db::DbError>> FileStep::down(SchemaManager& manager) const {
  // Declining counts as success, so the caller cannot tell it from a rollback that ran.
  if (def_.rollback.empty()) {
    NLOG_WARN(def_.target, "{}", fmt::format(fmt::runtime(def_.no_rollback_warning), def_.label));
    co_return Result<void, db::DbError>{};
  }
  for (const auto text : def_.rollback) {
    // Unlike in up, a text is not split here, even in statement mode: each rollback entry goes out
    // as one execute.
    auto r = mode_ == SqlRunMode::WholeText ? co_await manager.execute_unprepared(std::string(text))
                                            : co_await manager.execute(std::string(text));
    if (!r) co_return r;
  }
  co_return Result<void, db::DbError>{};
}

}  // namespace ndd::init::migrate

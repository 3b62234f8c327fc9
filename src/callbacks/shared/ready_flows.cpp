/*
 * Ready-made flows for route rows whose reply needs no domain work of its own. Each turns the
 * delivery into a Completion that leaves the records alone, keeps the reply as an orphan, or drops
 * the records with it; the reply area then carries that out. The texts and log levels come from
 * the matched row's note, so one flow serves many rows.
 */
#include <string>

#include <fmt/format.h>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks {

namespace {

using nivaro_observability::Level;

// The method the area's lines show.
std::string_view shown(const AgentReply& in) {
  const auto& keys = in.area.keys;
  // An index past the keys means the area shows no method, and the lines get an empty text in its
  // place.
  if (in.area.shown_key >= keys.size()) return {};
  return keys[in.area.shown_key](in).value_or(std::string_view{});
}

// The text is data from the row, so its placeholders are checked at run time; a text without "{}"
// comes back unchanged.
std::string noted(const AgentReply& in, std::string_view text) { return fmt::format(fmt::runtime(text), shown(in)); }

LogLine row_line(const AgentReply& in) {
  if (in.row == nullptr || in.row->note.line.empty()) return {};
  return LogLine{in.row->note.level, in.area.log_target, noted(in, in.row->note.line)};
}

// `orphan` is set even when its text is empty, and its presence alone makes the reply area record
// the reply.
Completion orphan_of(const AgentReply& in, bool notify) {
  Completion done;
  done.orphan = noted(in, in.row != nullptr ? in.row->note.orphan : std::string_view{});
  done.notify = notify;
  return done;
}

}  // namespace

boost::asio::awaitable<Completion> leave_to_waiting_method(const AgentReply& in) {
  co_return Completion::leave({Level::Debug, in.area.log_target,
                               fmt::format("{}: chained reply ({}) — completion via waiter", in.area.tag,
                                           in.job ? in.job->method : std::string_view{})});
}

boost::asio::awaitable<Completion> to_waiting_method(const AgentReply& in) { co_return Completion::leave(row_line(in)); }

boost::asio::awaitable<Completion> to_waiting_method_naming_job(const AgentReply& in) {
  const std::string job_method = in.job != nullptr ? in.job->method : std::string("<none>");
  // Logged here because a LogLine has no room for the job_method field; the completion therefore
  // returns without a line.
  NLOG_WITH(Level::Warn, in.area.log_target, ({{"job_method", job_method}}), "{}",
            in.row != nullptr ? in.row->note.line : std::string_view{});
  co_return Completion::leave({});
}

boost::asio::awaitable<Completion> give_up(const AgentReply& in) {
  Completion done = Completion::leave(row_line(in));
  // Leaving notify on would hand this reply to the waiting method.
  done.notify = false;
  co_return done;
}

boost::asio::awaitable<Completion> keep_as_orphan(const AgentReply& in) { co_return orphan_of(in, false); }

boost::asio::awaitable<Completion> keep_as_orphan_for_waiter(const AgentReply& in) { co_return orphan_of(in, true); }

boost::asio::awaitable<Completion> drop_as_orphan(const AgentReply& in) {
  // Written at once, whereas a line put in the completion would come after the removals and be
  // lost if one failed.
  if (const LogLine line = row_line(in); !line.text.empty() && nivaro_observability::enabled(line.level, line.target))
    nivaro_observability::emit(line.level, line.target, line.text);
  Completion done = orphan_of(in, true);
  done.remove_job = true;
  done.remove_record = true;
  co_return done;
}

}  // namespace ndd::callbacks

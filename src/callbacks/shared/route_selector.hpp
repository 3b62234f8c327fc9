// An area that still picks its route with a selector of its own, run as its table's one row.
#pragma once

#include <string>
#include <string_view>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks {

// What an area's selector sees of one reply, read under the reply lock.
struct ReplyRecords {
  const std::string& rpc_id;
  const nlohmann::json& body;
  std::string_view reply_method;  // the reply's "method" when it is a text, else empty
  const JobRecord* job = nullptr;
  const ViRecord* vi = nullptr;
};

// What the frame does with one reply: the orphan recorder keeps the reply when `orphan_context`
// is set; the flow runs when there is one, else `line` is logged; both records go when
// `remove_records` is set; a waiting method gets the reply unless `notify` is off.
struct Route {
  FlowFn run = nullptr;
  std::string orphan_context;
  bool remove_records = false;
  bool notify = true;
  LogLine line;

  static Route flow(FlowFn run) { return Route{.run = run}; }
  static Route relay(LogLine line) { return Route{.line = std::move(line)}; }
  static Route skip(LogLine line) { return Route{.notify = false, .line = std::move(line)}; }
  static Route orphan(std::string context, bool notify) {
    return Route{.orphan_context = std::move(context), .notify = notify};
  }
};

using RouteSelector = Route (*)(const ReplyArea& area, const ReplyRecords& records);

// Every reply takes it: the one key of such an area.
inline std::optional<std::string_view> any_reply(const AgentReply&) { return std::string_view{}; }
inline constexpr RowKey kAnyReply[] = {&any_reply};

template <RouteSelector S>
boost::asio::awaitable<Completion> selected_route(const AgentReply& in) {
  const ReplyRecords records{in.rpc_id, in.body, reply_method(in).value_or(std::string_view{}), in.job, in.vi};
  Route route = S(in.area, records);
  Completion done = route.run ? co_await route.run(in) : Completion::leave(std::move(route.line));
  if (!route.orphan_context.empty()) done.orphan = std::move(route.orphan_context);
  if (!route.notify) done.notify = false;
  if (route.remove_records) done.remove_job = done.remove_record = true;
  co_return done;
}

}  // namespace ndd::callbacks

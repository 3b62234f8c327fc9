// What the four rule methods of an edge router share once their params passed: the edge, the
// caller's right to it, and the one statement that adds or removes the rule, in one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "error/edge.hpp"
#include "frame/route_context.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::methods::edge {

// A method's own errors for the rule statements, as its error table makes them.
struct EdgeRuleErrors {
  error::EdgeError (*edge_not_found)(std::string edge_id);
  error::EdgeError (*db)(std::string text);
};

// An addition: the edge is read (a read that fails or cannot run is the masked DatabaseError, an
// unknown edge `edge_not_found`), the caller's right checked, then, with the edge's row held, the
// rule's port must be one of the edge's VM (else `bad_ifname`) and its number free on the edge
// (else `in_use`) before `insert` runs. A failed statement after the read logs ERROR
// "DB error: {}" and is `errors.db` with the database's text. Answers {}.
struct EdgeRuleAddition {
  std::string edge_id;
  std::int32_t rule_ifname = 0;
  std::int32_t rule_number = 0;
  Result<bool, db::DbError> (*exists)(db::Tx&, std::string_view edge_id, std::int32_t rule_number);
  std::function<Result<void, db::DbError>(db::Tx&)> insert;
  error::EdgeError (*bad_ifname)();
  error::EdgeError (*in_use)(std::string edge_id, std::int32_t rule_number);
};
boost::asio::awaitable<frame::MethodResult> add_edge_rule(frame::RouteContext& ctx, const EdgeRuleAddition& rule,
                                                          const EdgeRuleErrors& errors);

// A removal: read and right as above, then `remove` of the rule's number; nothing removed is
// `not_found`. Answers {}.
struct EdgeRuleRemoval {
  std::string edge_id;
  std::int32_t rule_number = 0;
  Result<std::uint64_t, db::DbError> (*remove)(db::Tx&, std::string_view edge_id, std::int32_t rule_number);
  error::EdgeError (*not_found)(std::string edge_id, std::int32_t rule_number);
};
boost::asio::awaitable<frame::MethodResult> remove_edge_rule(frame::RouteContext& ctx, const EdgeRuleRemoval& rule,
                                                             const EdgeRuleErrors& errors);

}  // namespace ndd::methods::edge

// The request road answers a relayed request in place unless its method is one whose reply an
// agent's callback answers; the reply areas answer the requests whose job method is a row of their
// tables. The two must agree: a client method one of the areas answers is never answered in place
// as well.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "callbacks/edge/area.hpp"
#include "callbacks/network/area.hpp"
#include "callbacks/node/area.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/unified_storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "road/reply.hpp"
#include "support/catalogue.hpp"

namespace {

namespace callbacks = ndd::callbacks;
using callbacks::FlowRow;
using callbacks::detail::run_flow;

// The ready-made flows that hand a reply to the method waiting for it, give up on it or keep it
// as an orphan: none of them answers a client.
bool answers(const FlowRow& row) {
  for (callbacks::FlowFn quiet :
       {&run_flow<&callbacks::to_waiting_method>, &run_flow<&callbacks::to_waiting_method_naming_job>,
        &run_flow<&callbacks::give_up>, &run_flow<&callbacks::keep_as_orphan>,
        &run_flow<&callbacks::keep_as_orphan_for_waiter>, &run_flow<&callbacks::drop_as_orphan>,
        &run_flow<&callbacks::leave_to_waiting_method>})
    if (row.run == quiet) return false;
  return true;
}

// The client methods a row is taken for: its method when a client method has that name, every
// client method it begins for a row ending in '*'.
std::vector<std::string_view> client_methods(const FlowRow& row) {
  std::vector<std::string_view> out;
  for (const auto& entry : nivaro_test::method_catalogue())
    if (row.matches(entry.name)) out.push_back(entry.name);
  return out;
}

TEST(InPlaceReplies, EveryClientMethodAReplyAreaAnswersIsLeftToItsCallback) {
  const struct {
    const char* name;
    const callbacks::ReplyArea& area;
  } kAreas[] = {
      {"SAN controller", callbacks::unified_storage::kArea},
      {"storage agents", callbacks::storage::kArea},
      {"VM agents", callbacks::vm::kArea},
      {"node-side agents", callbacks::node::kArea},
      {"edge routers", callbacks::edge::kArea},
      {"network agents", callbacks::network::kArea},
  };
  std::size_t checked = 0;
  for (const auto& a : kAreas) {
    SCOPED_TRACE(a.name);
    for (const FlowRow& row : a.area.flows) {
      if (!answers(row)) continue;
      for (const std::string_view method : client_methods(row)) {
        ++checked;
        EXPECT_FALSE(ndd::road::should_reply_in_place(method, /*sync=*/true, ndd::road::kProcessResultRelayed))
            << method << " is answered by its reply area and would be answered in place too";
      }
    }
  }
  EXPECT_GT(checked, 0u) << "no row names a client method";
}

}  // namespace

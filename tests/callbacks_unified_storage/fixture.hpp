// The SAN reply suites' stand: the reply area stand of tests/support with the SAN controllers'
// reply entry, the completions' audit kept for the tests to read.
#pragma once

#include <nlohmann/json.hpp>

#include "callbacks/unified_storage/area.hpp"
#include "support/reply_stand.hpp"

namespace san_test {

using nlohmann::json;
using Outcome = nivaro_test::ReplyOutcome;

class SanReplyTest : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "san_reply", .handler = &ndd::callbacks::unified_storage::handle_san_reply, .capture_audit = true});
  }
};

}  // namespace san_test

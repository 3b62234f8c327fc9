// The storage reply suites' stand: the reply area stand of tests/support with the storage agents'
// reply entry, the completions' audit and the orphans kept for the tests to read (a delivery with
// `real_orphans` keeps its orphans in the journal).
#pragma once

#include <nlohmann/json.hpp>

#include "callbacks/storage/area.hpp"
#include "support/reply_stand.hpp"

namespace stor_test {

using nlohmann::json;
using Outcome = nivaro_test::ReplyOutcome;

class StorageReplyTest : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "stor_reply",
              .handler = &ndd::callbacks::storage::handle_storage_reply,
              .capture_audit = true,
              .capture_orphans = true});
  }
};

}  // namespace stor_test

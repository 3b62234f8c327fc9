// A storage agent's answer to the receive of one pool of an image import: the record goes
// whatever it says, nobody is answered, and only a refusal naming its import and pool reaches the
// running import.
#include <chrono>
#include <optional>
#include <string>

#include "background/image_import/events.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "stores/vi.hpp"
#include "support/run.hpp"

namespace stor_test {
namespace {

using Level = nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
namespace ii = ndd::background::image_import;

// Drives a table of replies to one stored os-image-import command through the shared reply
// fixture. Each row stores a record under a fresh rpc_id, delivers a reply with an import event
// channel attached, and then checks the record, the client side, the log line and the channel. The
// log target is compared as a whole, so a handler that logs under another name leaves the line
// count at zero.
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::os_image_import";

class OsImageImportReceive : public StorageReplyTest {};

TEST_F(OsImageImportReceive, RecordGoesAndOnlyANamedRefusalReachesTheImport) {
  const struct {
    const char* name;
    std::optional<json> params;
    json reply_member;  // the reply's "error", or its "result" when the object has "result"
    bool is_error;
    Level level;
    std::string line;
    // Without a value, the channel must still be empty after the delivery.
    std::optional<ii::ReceiverFailed> heard;
  } cases[] = {
      {"received", json{{"job_rpc_id", "job-1"}, {"pool", "tank"}}, json{{"code", 1}}, false, Level::Debug,
       "OS_IMAGE_IMPORT: receiver reply ok job=job-1 pool=tank", std::nullopt},
      {"refused with a message", json{{"job_rpc_id", "job-1"}, {"pool", "tank"}},
       json{{"code", -1}, {"message", "dataset exists"}}, true, Level::Warn,
       "OS_IMAGE_IMPORT: receiver reply error job=job-1 pool=tank: dataset exists",
       ii::ReceiverFailed{"job-1", "tank", "dataset exists"}},
      {"refused without a text message", json{{"job_rpc_id", "job-2"}, {"pool", "p2"}}, json{{"message", 7}}, true,
       Level::Warn, "OS_IMAGE_IMPORT: receiver reply error job=job-2 pool=p2: receiver error",
       ii::ReceiverFailed{"job-2", "p2", "receiver error"}},
      {"a null error is a refusal", json{{"job_rpc_id", "job-3"}, {"pool", "p3"}}, nullptr, true, Level::Warn,
       "OS_IMAGE_IMPORT: receiver reply error job=job-3 pool=p3: receiver error",
       ii::ReceiverFailed{"job-3", "p3", "receiver error"}},
      {"no pool: nobody to tell", json{{"job_rpc_id", "job-4"}}, json{{"message", "x"}}, true, Level::Warn,
       "OS_IMAGE_IMPORT: receiver reply error job=job-4 pool=: x", std::nullopt},
      {"no params at all", std::nullopt, json{{"message", "x"}}, true, Level::Warn,
       "OS_IMAGE_IMPORT: receiver reply error job= pool=: x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ii::ImportEventChannel events;
    const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
    // The record's own pool_name is "tank" in every row while params vary, so the rows with pool
    // p2 or with no pool prove that the logged and reported pool comes from params.
    store_vi(ndd::stores::ViRecord{.rpc_id = rpc_id, .method = "os-image-import", .params = c.params,
                                   .pool_name = "tank"});
    json reply = {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "vm-send-receive"}};
    // The key alone makes the reply a refusal: the null row sends "error": null, which must still
    // give the default text "receiver error".
    reply[c.is_error ? "error" : "result"] = c.reply_member;

    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver(rpc_id, reply, {.import_events = &events}));
    EXPECT_FALSE(vi_exists(rpc_id));
    EXPECT_TRUE(no_client_reply(rpc_id));
    // Counted because the checks inside the loop would pass unseen if the handler logged nothing
    // under this target.
    std::size_t lines = 0;
    for (const auto& e : capture.events())
      if (e.target == kTarget) {
        ++lines;
        EXPECT_EQ(e.level, c.level);
        EXPECT_EQ(e.message, c.line);
      }
    EXPECT_EQ(lines, 1u);

    // The time given is the present moment, so an expected event has to be in the channel by the
    // time deliver returns.
    auto heard = nivaro_test::run(events.receive(std::chrono::steady_clock::now()));
    if (c.heard) {
      ASSERT_TRUE(heard);
      EXPECT_EQ(std::get<ii::ReceiverFailed>(*heard), *c.heard);
    } else {
      EXPECT_FALSE(heard);
    }
  }
}

}  // namespace
}  // namespace stor_test

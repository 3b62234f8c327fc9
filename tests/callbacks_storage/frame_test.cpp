// The storage reply queue as a consumer delivers it: the rpc_id a delivery names, a body that is
// no JSON, the body's TRACE line, and a reply delivered twice.
#include <string>

#include "callbacks/storage/area.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace stor_test {
namespace {

using Level = nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
namespace storage = ndd::callbacks::storage;

// The correlation id wins when both are present, the header is used only without it, and with
// neither the result is the text "unknown" rather than an error.
TEST(StorageReplyId, CorrelationIdElseTheRpcIdHeader) {
  nivaro_rabbitmq::Properties both;
  both.correlation_id = "c-1";
  both.headers = nivaro_rabbitmq::FieldTable{{"rpc_id", nivaro_rabbitmq::FieldValue{std::string("h-1")}}};
  EXPECT_EQ(storage::reply_rpc_id(both), "c-1");
  // Copied from `both` so that the header is the same and only the missing correlation id can
  // change the result.
  nivaro_rabbitmq::Properties header = both;
  header.correlation_id.reset();
  EXPECT_EQ(storage::reply_rpc_id(header), "h-1");
  EXPECT_EQ(storage::reply_rpc_id(nivaro_rabbitmq::Properties{}), "unknown");
}

// The parse error is returned before any record is changed: the job stays, the outcome reads as
// empty text because none was written, and the client hears nothing. The request therefore remains
// open for a readable reply.
TEST_F(StorageReplyTest, ABodyThatIsNoJsonTouchesNothing) {
  const auto rpc_id = open_request("pools-list", std::nullopt);
  const auto delivered = deliver_body(rpc_id, "{not json");
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().kind(), ndd::error::DispatcherError::Kind::SerializationError);
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
  EXPECT_TRUE(no_client_reply(rpc_id));
}

TEST_F(StorageReplyTest, TheTraceLineNamesTheMethodAndMasksSecretsAndKeys) {
  const auto rpc_id = open_request("filesystems-get", std::nullopt);
  // Capturing starts after the request is opened, so only events from the delivery are collected.
  ScopedCapture capture(Level::Trace);
  // One secret sits directly under `data` and the other a level deeper under `properties`, which
  // shows that masking goes down into nested objects. The harmless `used` must come through
  // unmasked.
  ASSERT_TRUE(deliver(rpc_id, json{{"method", "filesystems-get"},
                                   {"result",
                                    {{"code", 1},
                                     {"data",
                                      {{"password", "pw"},
                                       {"properties", {{"keylocation", "file:///secret/k"}, {"used", 1}}}}}}}}));
  std::vector<std::string> lines;
  // Other trace events may occur during a delivery, so target and level are both checked before
  // the lines are counted.
  for (const auto& e : capture.events())
    if (e.target == storage::kLogTarget && e.level == Level::Trace) lines.push_back(e.message);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"(STOR_REPLY method=filesystems-get body: {"method":"filesystems-get","result":{"code":1,"data":)"
            R"({"password":"***","properties":{"keylocation":"***","used":1}}}})");
}

// The second delivery finds no job: it is kept as the request's late reply and the client hears
// nothing more.
TEST_F(StorageReplyTest, ASecondDeliveryIsALateReply) {
  // The same body is delivered twice under one rpc_id. The first delivery completes the request
  // and removes its job, which is what turns the second into an orphan.
  const auto rpc_id = open_request("pools-list", std::nullopt);
  const json reply = {{"method", "pools-list"}, {"result", {{"code", 1}, {"data", json::array()}}}};
  ASSERT_TRUE(deliver_body(rpc_id, reply.dump(), {.real_orphans = true}));
  ASSERT_TRUE(deliver_body(rpc_id, reply.dump(), {.real_orphans = true}));
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  // The late reply is added inside the journalled response under `late_reply`, whole and
  // unfiltered; the outcome of the first delivery stays.
  EXPECT_EQ(json::parse(journal(rpc_id, "response")).value("/late_reply"_json_pointer, json()), reply);
}

// An orphan of a request still open finalises it.
TEST_F(StorageReplyTest, AReplyTrackedNowhereFinalisesItsOpenRequest) {
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  // The request row is written directly instead of through open_request, so the journal knows an
  // open request for which no job was stored.
  exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" + rpc_id +
       "', now(), 'pools-get', false, true, 1)");
  claim(rpc_id);
  ASSERT_TRUE(deliver_body(rpc_id, R"({"method":"pools-get","result":{"code":1}})", {.real_orphans = true}));
  // The code 1 in the reply does not become the outcome: without a job the request is closed with
  // this fixed code, and its client gets no answer even though the row says it is synchronous.
  EXPECT_EQ(journal(rpc_id, "process_result"), "-9707");
  EXPECT_TRUE(no_client_reply(rpc_id));
}

}  // namespace
}  // namespace stor_test

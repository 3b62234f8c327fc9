// The storage query completions: what the client is told of a pool or dataset query the storage
// agent answered, the journal's outcome, and what is left of the request's records.
#include <optional>
#include <string>

#include "callbacks/storage/handlers/common.hpp"
#include "callbacks/storage/handlers/storage_query.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "stores/contexts/storage.hpp"
#include "support/run.hpp"

namespace stor_test {
namespace {

namespace handlers = ndd::callbacks::storage::handlers;
using ndd::stores::contexts::StorageRelayContext;

// The context is stored with the request and read back when the agent's reply arrives. Only
// `restricted` differs between the rows, and it decides whether the key properties of a dataset
// survive into the client's answer; the node is the same throughout.
std::string context_text(bool restricted) {
  return ndd::stores::pending::encode_context(StorageRelayContext{.restricted = restricted, .node_id = 7});
}

// One row is one request with one reply: the test opens `method` with `internal` as its stored
// context, delivers `reply`, and compares what the client and the journal got with `answer` and
// `outcome`.
struct FlowCase {
  const char* name;
  const char* method;  // the job's
  // With nullopt the request has no stored context. The completion then treats the caller as
  // restricted, so key properties are dropped rather than shown to someone whose rights are
  // unknown.
  std::optional<std::string> internal;
  // Kept as raw text and not as json, so that a row can also deliver a body that is no object,
  // such as a bare string or an array.
  std::string reply;     // the agent's; "{id}" stands for the rpc_id
  std::string answer;    // the client's
  // The outcome is not always the code the client sees: a filesystems-get reply with code 0 is
  // answered with code 1 and journalled as "0", and a pools-get that read its pool rows is
  // journalled as "3" while the answer says 1.
  std::string outcome;   // the journal's process_result
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FlowCase. It makes a failing row print its name, which the generated test name does not hold.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

// Replaces every "{id}", four characters long, and starts the search from the beginning after each
// replacement. The rpc_id must therefore not contain "{id}" itself, or the loop would not end.
std::string with_id(std::string text, const std::string& rpc_id) {
  for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}")) text.replace(at, 4, rpc_id);
  return text;
}

// A fragment without braces, to be spliced into a properties object; a row that adds more members
// after it has to bring its own comma. The same text goes into replies and expected answers, so a
// kept value is compared unchanged.
const std::string kKeys = R"("keyformat":"hex","keylocation":"prompt","pbkdf2salt":5)";

// Answers are compared as parsed json, so the order of members in these texts does not matter. The
// pools-get rows depend on pools 301 and 302 from the suite's setup, while guid 999 must stay
// absent there. Tests are named by position, so a row inserted in the middle renumbers those after
// it.
const FlowCase kFlowCases[] = {
    {"get: only visible properties, code 1, the agent's code journalled", "filesystems-get", context_text(false),
     R"({"method":"filesystems-get","result":{"code":0,"data":{"properties":{"used":1,"name":2}}}})",
     R"({"result":{"code":1,"data":{"properties":{"used":1}}}})", "0"},
    {"get: key properties kept for an unrestricted caller", "filesystems-get", context_text(false),
     R"({"method":"filesystems-get","result":{"code":1,"data":{"properties":{)" + kKeys + R"(,"used":1}}}})",
     R"({"result":{"code":1,"data":{"properties":{)" + kKeys + R"(,"used":1}}}})", "1"},
    {"get: key properties dropped for a caller limited to a vDC", "filesystems-get", context_text(true),
     R"({"method":"filesystems-get","result":{"code":1,"data":{"properties":{)" + kKeys + R"(,"used":1}}}})",
     R"({"result":{"code":1,"data":{"properties":{"used":1}}}})", "1"},
    {"get: key properties dropped when the context is lost", "filesystems-get", std::nullopt,
     R"({"method":"filesystems-get","result":{"code":1,"data":{"properties":{)" + kKeys + R"(}}}})",
     R"({"result":{"code":1,"data":{"properties":{}}}})", "1"},
    {"get: properties that are no object stay", "filesystems-get", context_text(false),
     R"({"method":"filesystems-get","result":{"data":{"properties":["x"]}}})", R"({"result":{"code":1,"data":{"properties":["x"]}}})", "0"},
    {"get: an error passes as it is, without method", "filesystems-get", context_text(false),
     R"({"method":"filesystems-get","error":{"code":-5,"message":"no dataset"}})",
     R"({"error":{"code":-5,"message":"no dataset"}})", "-5"},
    {"get: neither result nor error is a failure", "filesystems-get", context_text(false),
     R"({"id":"{id}","method":"filesystems-get"})",
     R"({"error":{"code":-57,"message":"storage agent reply carries neither result nor error"},"id":"{id}","jsonrpc":"2.0"})",
     "-57"},
    {"set: method kept, fs_name gone, no code added", "filesystems-set", context_text(false),
     R"({"method":"filesystems-set","result":{"data":{"fs_name":"x","properties":{"volsize":8,"bogus":1}}}})",
     R"({"method":"filesystems-set","result":{"data":{"properties":{"volsize":8}}}})", "0"},
    {"set: key properties dropped for a caller limited to a vDC", "filesystems-set", context_text(true),
     R"({"result":{"code":1,"data":{"properties":{)" + kKeys + R"(}}}})",
     R"({"result":{"code":1,"data":{"properties":{}}}})", "1"},
    {"set: neither result nor error is a failure", "filesystems-set", context_text(false), R"("text")",
     R"({"error":{"code":-86,"message":"storage agent reply carries neither result nor error"},"id":"{id}","jsonrpc":"2.0"})",
     "-86"},
    {"list: the agent's answer without method", "pools-list", context_text(false),
     R"({"method":"pools-list","id":"{id}","result":{"code":1,"data":[{"guid":"301"}]}})",
     R"({"id":"{id}","result":{"code":1,"data":[{"guid":"301"}]}})", "1"},
    {"list: an error passes", "pools-list", context_text(false), R"({"error":{"code":-2,"message":"m"}})",
     R"({"error":{"code":-2,"message":"m"}})", "-2"},
    {"list: neither result nor error: no pool on the node", "pools-list", context_text(false), R"({"id":"{id}"})",
     R"({"error":{"code":-25,"message":"Pool is not present on the requested node"},"id":"{id}","jsonrpc":"2.0"})",
     "-25"},
    {"list: a reply that is no object likewise", "pools-list", context_text(false), R"([1])",
     R"({"error":{"code":-25,"message":"Pool is not present on the requested node"},"id":"{id}","jsonrpc":"2.0"})",
     "-25"},
    {"get pool: flags of the pool by its guid text", "pools-get", context_text(false),
     R"({"method":"pools-get","result":{"code":1,"data":{"guid":"301","name":"tank"}}})",
     R"({"result":{"code":1,"data":{"consuming":1,"guid":"301","name":"tank","resilvering":0,"scrubbing":0}}})", "3"},
    {"get pool: a numeric guid matches its text", "pools-get", context_text(false),
     R"({"result":{"code":1,"data":{"guid":302}}})",
     R"({"result":{"code":1,"data":{"consuming":0,"guid":302,"resilvering":0,"scrubbing":1}}})", "3"},
    {"get pool: an unknown pool is answered as it is, still 3", "pools-get", context_text(false),
     R"({"result":{"code":1,"data":{"guid":"999"}}})", R"({"result":{"code":1,"data":{"guid":"999"}}})", "3"},
    {"get pool: null data is left alone", "pools-get", context_text(false), R"({"result":{"code":1,"data":null}})",
     R"({"result":{"code":1,"data":null}})", "3"},
    {"get pool: neither result nor error: no data", "pools-get", context_text(false), R"({"id":"{id}"})",
     R"({"error":{"code":-35,"message":"Pool is not present on the requested node"},"id":"{id}","jsonrpc":"2.0"})",
     "-35"},
};

// Takes its parameter only in the TEST_P below. The TEST_F cases use the same class for its pool
// rows and must not call GetParam, since they are run without a parameter.
class StorageFlows : public StorageReplyTest, public ::testing::WithParamInterface<FlowCase> {
 protected:
  // Hides the base's static method of the same name, and GoogleTest calls only this one. The base
  // has to be called first, because the SQL below needs the stand to be up.
  static void SetUpTestSuite() {
    StorageReplyTest::SetUpTestSuite();
    // The tables are emptied first so that the fixed guids can be inserted whatever was there. The
    // NULL flags are deliberate: scrubbing of 301 and resilvering of 302 are unknown to the
    // database, and the answers must give them as 0 and not as null.
    exec(R"(
      DELETE FROM storage.pool_capacity; DELETE FROM storage.dataset; DELETE FROM storage.pool;
      INSERT INTO storage.pool (guid, name, size, disks, redundancy, consuming, scrubbing, resilvering) VALUES
        (301, 'tank', 1000, 2, 0, true, NULL, false), (302, 'fast', 1000, 0, 0, false, true, NULL);
    )");
  }
};

// Takes each row through the whole path: open the request, deliver the agent's body, then check
// the client's reply, the journal and the removal of the records. The rpc_id exists only once the
// request is open, so "{id}" is filled in here and not in the table.
TEST_P(StorageFlows, AnswerAndOutcome) {
  const FlowCase& c = GetParam();
  const auto rpc_id = open_request(c.method, c.internal);
  // Only the filesystems-set rows get this second record, so the last check below proves a removal
  // for them alone; for the other methods it shows that none was created.
  if (std::string_view(c.method) == "filesystems-set") store_vi(rpc_id, c.method);
  ASSERT_TRUE(deliver_body(rpc_id, with_id(c.reply, rpc_id)));
  const auto replies = client_replies(rpc_id);
  // Exactly one reply is wanted, and the test has to stop here otherwise, since the next lines
  // read the first element.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], json::parse(with_id(c.answer, rpc_id)));
  EXPECT_EQ(journal(rpc_id, "process_result"), c.outcome);
  EXPECT_EQ(journal(rpc_id, "replied"), "t");
  // The journal keeps the answer as the client got it, after filtering and added members, and not
  // the agent's raw body.
  EXPECT_EQ(json::parse(journal(rpc_id, "response")), replies[0]);
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
}

// GoogleTest allows only letters, digits and underscores in these names, so the descriptive case
// names with spaces and colons cannot be used and the row's index stands in: the first row is
// "case0".
INSTANTIATE_TEST_SUITE_P(Replies, StorageFlows, ::testing::ValuesIn(kFlowCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(StorageFlows, PoolRowsThatCannotBeReadLeaveTheAnswerAsItIsWithOutcomeZero) {
  const auto rpc_id = open_request("pools-get", std::nullopt);
  // Renaming a table makes the pool query fail while the rest of the database keeps working, so
  // only the adding of flags is disturbed.
  exec("ALTER TABLE storage.pool_capacity RENAME TO pool_capacity_away");
  const auto delivered = deliver(rpc_id, json{{"result", {{"code", 1}, {"data", {{"guid", "301"}}}}}});
  // Renamed back before the first ASSERT. A failed ASSERT leaves the test at once, and the tests
  // that follow would find the table missing.
  exec("ALTER TABLE storage.pool_capacity_away RENAME TO pool_capacity");
  ASSERT_TRUE(delivered);
  const auto replies = client_replies(rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (json{{"result", {{"code", 1}, {"data", {{"guid", "301"}}}}}}));
  // Zero sets this apart from an unknown pool, which is also answered unchanged but journalled as
  // 3 because its rows could be read.
  EXPECT_EQ(journal(rpc_id, "process_result"), "0");
}

// With sync off nobody waits for an answer, yet the agent's code 1 must still reach the journal
// and the job must still go. One pool and one dataset method are tried, as they are completed
// differently.
TEST_F(StorageFlows, WithoutAWaitingClientTheOutcomeIsJournalledAndNothingSent) {
  for (const char* method : {"pools-list", "filesystems-get"}) {
    const auto rpc_id = open_request(method, std::nullopt, /*sync=*/false);
    ASSERT_TRUE(deliver(rpc_id, json{{"method", method}, {"result", {{"code", 1}}}}));
    EXPECT_TRUE(no_client_reply(rpc_id)) << method;
    EXPECT_EQ(journal(rpc_id, "process_result"), "1") << method;
    EXPECT_FALSE(job_exists(rpc_id)) << method;
  }
}

// The reply writer failing: the outcome stays journalled, the records go (the work is done), and
// the consumer is told.
TEST_F(StorageFlows, AFailedClientReplyStillEndsTheRequest) {
  const auto rpc_id = open_request("filesystems-set", std::nullopt);
  // Stored so that the check for its removal at the end has something to find if the failure
  // skipped the cleanup.
  store_vi(rpc_id, "filesystems-set");
  const auto failing = [](std::string, std::string, std::string) -> boost::asio::awaitable<Outcome> {
    co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("mgmt reply channel not initialized"));
  };
  // The publisher given here takes the place of the stand's own, so the delivery fails only at the
  // last step, when the answer is to be sent.
  const auto delivered = deliver_body(rpc_id, R"({"result":{"code":1}})", {.publisher = failing});
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().to_string(), "AMQP error: mgmt reply channel not initialized");
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
}

TEST_F(StorageFlows, TheClientReplyCarriesTheRpcIdWhateverTheAnswerSays) {
  std::vector<std::pair<std::string, std::string>> sent;
  // The coroutine refers to the lambda's captures while it runs, so both `ctx`, which holds the
  // publisher, and `sent` have to outlive the run below.
  const auto ctx = context({.publisher = [&](std::string reply_to, std::string correlation_id,
                                           std::string body) -> boost::asio::awaitable<Outcome> {
    sent.emplace_back(std::move(correlation_id), std::move(body));
    co_return Outcome{};
  }});
  // Calls the sending step directly, with no request opened. The correlation id comes from the
  // last argument, "r-1", and the body's own "id" is neither used for it nor rewritten.
  ASSERT_TRUE(nivaro_test::run(handlers::storage_send_reply(ctx, json{{"id", "other"}, {"result", 1}}, "q", "r-1")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "r-1");
  // Comparing text is stable here because nlohmann::json writes object members sorted by key.
  EXPECT_EQ(sent[0].second, R"({"id":"other","result":1})");
}

// The filter changes the object in place. When nothing is visible an empty object remains, not
// null, so a client still finds `properties` of the type it expects.
TEST(StorageHelpers, OnlyVisiblePropertiesStay) {
  json foreign = {{"name", 1}, {"mountpoint", "/x"}};
  handlers::retain_allowed_zfs_properties(foreign);
  EXPECT_EQ(foreign, json::object());
  json mixed = {{"written", 1}, {"available", 2}, {"origin", 3}};
  handlers::retain_allowed_zfs_properties(mixed);
  EXPECT_EQ(mixed, (json{{"written", 1}, {"available", 2}}));
}

}  // namespace
}  // namespace stor_test

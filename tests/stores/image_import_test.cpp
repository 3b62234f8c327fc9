// The image import queue: its record's JSON form, the queue order, the claim, and the start-up
// recovery that keeps interrupted imports.
#include <gtest/gtest.h>

#include "stores/image_import/record.hpp"
#include "sqlite_fixture.hpp"

namespace {

using namespace ndd::stores;
using ndd::stores::image_import::ImageImportRecord;
using ndd::stores::image_import::parse_image_import_record;
using ndd::stores::image_import::PoolImportStatus;
using ndd::stores::image_import::serialize_image_import_record;
using nivaro_test::run;
using stores_test::SqliteStoreTest;

// Two calls with the same id give equal records, which lets the round trip compare whole objects.
// Status, job_epoch and attempts are left at their defaults, which the JSON below shows as
// "created", 0 and 0.
ImageImportRecord record(std::string rpc_id) {
  ImageImportRecord r;
  r.rpc_id = std::move(rpc_id);
  r.os_profile_id = *ndd::core::Uuid::parse("6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f");
  r.library_id = 2;
  r.item_name = "debian-12";
  r.version = 3;
  r.url = "https://lib.example/debian-12.img";
  r.sha256 = "ab12";
  // Equals 2^33, so a size squeezed into 32 bits on the way would not survive the round trip.
  r.size = 8'589'934'592;
  r.pools = {{"z01", 1, "10.0.0.1", PoolImportStatus::Pending}, {"z02", 2, "10.0.0.2", PoolImportStatus::Failed}};
  r.caller = {.uid = 5, .username = "admin", .remote_ip = std::nullopt, .is_cluster_shared = true, .vdc_ids = {7}};
  return r;
}

// The exact serialized form of record("imp-1"). The empty remote_ip is left out altogether rather
// than written as null. The reading cases below are also built from this text, so changing a field
// here affects them.
constexpr const char* kRecordJson =
    R"({"rpc_id":"imp-1","status":"created","os_profile_id":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","library_id":2,)"
    R"("item_name":"debian-12","version":3,"job_epoch":0,"url":"https://lib.example/debian-12.img","sha256":"ab12",)"
    R"("size":8589934592,"pools":[{"pool":"z01","node_id":1,"node_inet":"10.0.0.1","status":"pending"},)"
    R"({"pool":"z02","node_id":2,"node_inet":"10.0.0.2","status":"failed"}],"attempts":0,)"
    R"("caller":{"uid":5,"username":"admin","is_cluster_shared":true,"vdc_ids":[7]}})";

TEST(ImageImportRecordJson, WritesInDeclarationOrderAndReadsItBack) {
  auto text = serialize_image_import_record(record("imp-1"));
  ASSERT_TRUE(text) << text.error();
  // Compares text and not parsed JSON, because nlohmann::json sorts object keys and would hide a
  // change in the written order.
  EXPECT_EQ(*text, kRecordJson);
  auto back = parse_image_import_record(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record("imp-1"));
}

TEST(ImageImportRecordJson, ReadingRules) {
  // Parses the sample, lets the caller change it and writes it out again. The keys come out
  // sorted, which is harmless because reading accepts any order. A repeated key cannot be made
  // this way, since a JSON object holds each key once; that case inserts text just after the
  // opening brace instead.
  auto edited = [](const std::function<void(nlohmann::json&)>& edit) {
    auto j = nlohmann::json::parse(kRecordJson);
    edit(j);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"keys in another order, unknown keys",
       R"({"caller":{"is_cluster_shared":false,"uid":1,"extra":1},"pools":[],"size":1,"sha256":"","url":"",)"
       R"("job_epoch":0,"version":1,"item_name":"","library_id":1,"os_profile_id":)"
       R"("6F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F","status":"running","rpc_id":"x","later":true})",
       nullptr},
      {"attempts, vdc_ids, username and remote_ip missing or null", edited([](auto& j) {
         // remote_ip needs no edit here, as the sample already lacks it.
         j.erase("attempts");
         j["caller"].erase("vdc_ids");
         j["caller"]["username"] = nullptr;
       }),
       nullptr},
      {"missing caller", edited([](auto& j) { j.erase("caller"); }), "missing field `caller`"},
      {"missing pools", edited([](auto& j) { j.erase("pools"); }), "missing field `pools`"},
      {"repeated key", std::string(kRecordJson).insert(1, R"("rpc_id":"twice",)"), "duplicate field `rpc_id`"},
      {"size as text", edited([](auto& j) { j["size"] = "8"; }), "invalid type for `size`: expected an integer"},
      {"library_id beyond 32 bits", edited([](auto& j) { j["library_id"] = 4294967296LL; }),
       "invalid value for `library_id`: 4294967296 is out of range"},
      {"negative attempts", edited([](auto& j) { j["attempts"] = -1; }),
       "invalid value for `attempts`: -1 is out of range"},
      {"profile id not a UUID", edited([](auto& j) { j["os_profile_id"] = "nope"; }),
       "invalid value for `os_profile_id`: \"nope\" is not a UUID"},
      {"unknown pool status", edited([](auto& j) { j["pools"][0]["status"] = "done"; }),
       "invalid value for `status`: unknown pool status \"done\""},
      {"not an object", "[]", "invalid type for `ImageImportRecord`: expected an object"},
  };
  for (const auto& c : cases) {
    auto r = parse_image_import_record(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
  }
  // Picks the row with the missing optional fields by its index, so that row has to stay second in
  // the table.
  auto defaults = parse_image_import_record(cases[1].text).value();
  EXPECT_EQ(defaults.attempts, 0u);
  EXPECT_TRUE(defaults.caller.vdc_ids.empty());
  EXPECT_EQ(defaults.caller.username, std::nullopt);
  // Broken JSON must also come back as an error and not as an exception; its wording is left open.
  EXPECT_FALSE(parse_image_import_record("{").has_value());
}

TEST_F(SqliteStoreTest, ImportsAreClaimedInTheOrderTheyWereFirstQueued) {
  auto imports = stores_->image_imports();
  // An empty queue is a successful result holding no record, distinct from a failed claim.
  EXPECT_EQ(run(imports.claim_next()).value(), std::nullopt) << "empty queue";
  EXPECT_FALSE(run(imports.has_created()).value());
  ASSERT_TRUE(run(imports.upsert(record("first"))));
  // Needs no WHERE because the table holds a single row at this point.
  EXPECT_EQ(scalar("SELECT ts FROM image_import_store"), std::to_string(clock_.unix_seconds() * 1000))
      << "milliseconds";
  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(run(imports.upsert(record("second"))));
  clock_.advance(std::chrono::seconds(1));
  // Queues the same rpc_id again with a changed job_epoch. The upsert must replace the stored
  // data, yet keep the ts that decides the queue order.
  auto rewritten = record("first");
  rewritten.job_epoch = 7;
  ASSERT_TRUE(run(imports.upsert(rewritten)));
  // The clock has moved 2.5 s since the first insert. unix_seconds drops the half second, so
  // taking off 2 gives the original time; a ts renewed by the rewrite would be 2500 ms later.
  EXPECT_EQ(scalar("SELECT ts FROM image_import_store WHERE rpc_id = 'first'"),
            std::to_string((clock_.unix_seconds() - 2) * 1000))
      << "the first insert keeps its place";
  EXPECT_EQ(count("image_import_store"), 2);

  auto claimed = run(imports.claim_next());
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  ASSERT_TRUE(*claimed);
  EXPECT_EQ((*claimed)->rpc_id, "first");
  // The epoch from the second upsert, which shows that the claim returns the rewritten data.
  EXPECT_EQ((*claimed)->job_epoch, 7);
  EXPECT_EQ((*claimed)->status, "running");
  // The claim changes the status column only, and the JSON in data still says "created". The
  // record handed out says "running" all the same, so the column is what counts for a row's state.
  EXPECT_EQ(scalar("SELECT status || '|' || json_extract(data, '$.status') FROM image_import_store WHERE rpc_id = "
                   "'first'"),
            "running|created");
  EXPECT_TRUE(run(imports.has_created()).value());
  // Dereferences the optional without a check, which relies on has_created having just reported a
  // waiting row.
  EXPECT_EQ(run(imports.claim_next()).value()->rpc_id, "second");
  EXPECT_FALSE(run(imports.has_created()).value()) << "only running rows left";
  EXPECT_EQ(run(imports.claim_next()).value(), std::nullopt);
  EXPECT_EQ(scalar("SELECT group_concat(status) FROM image_import_store"), "running,running");

  ASSERT_TRUE(run(imports.remove("first")));
  // Removing an id that is already gone succeeds, so callers may repeat a removal.
  ASSERT_TRUE(run(imports.remove("first")));
  // Takes out "second" as well, although it is still marked running.
  ASSERT_TRUE(run(imports.clear()));
  EXPECT_EQ(count("image_import_store"), 0);
}

TEST_F(SqliteStoreTest, AnUndecodableImportIsDroppedWithoutBlockingTheQueue) {
  auto imports = stores_->image_imports();
  ASSERT_TRUE(run(imports.upsert(record("bad"))));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run(imports.upsert(record("good"))));
  // Replaces only the JSON; the status column still says created, so this oldest row is the next
  // one claimed.
  exec("UPDATE image_import_store SET data = '{\"rpc_id\":\"bad\"}' WHERE rpc_id = 'bad'");

  // The claim that meets the bad row reports an error and deletes the row, but does not go on to
  // the next one. A caller has to claim again to get "good", so an error here does not mean the
  // queue is empty.
  auto first = run(imports.claim_next());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(),
            "Serialization error: image_import_store row bad dropped: missing field `status`");
  EXPECT_EQ(scalar("SELECT group_concat(rpc_id || ':' || status) FROM image_import_store"), "good:created")
      << "the bad row is never left running";
  EXPECT_EQ(run(imports.claim_next()).value()->rpc_id, "good");
}

TEST_F(SqliteStoreTest, StartUpPutsInterruptedImportsBackInTheQueue) {
  auto imports = stores_->image_imports();
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(run(imports.upsert(record(id))));
    // Spaces the inserts one second apart, so each row has a distinct ts and the order is certain.
    clock_.advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(run(imports.claim_next()).value()->rpc_id, "a");
  ASSERT_EQ(run(imports.claim_next()).value()->rpc_id, "b");

  // A new process: the imports that were running are waiting again, in their old order.
  EXPECT_EQ(run(imports.requeue_running()).value(), 2);
  // The inner ORDER BY feeds the rows to group_concat by ts, so the text shows the queue order as
  // well as the states.
  EXPECT_EQ(scalar("SELECT group_concat(rpc_id || ':' || status) FROM (SELECT * FROM image_import_store ORDER BY "
                   "ts)"),
            "a:created,b:created,c:created");
  // "a" comes first again, ahead of "c", which was never claimed: requeueing keeps the old ts.
  EXPECT_EQ(run(imports.claim_next()).value()->rpc_id, "a");
  EXPECT_EQ(run(imports.requeue_running()).value(), 1);
  // Nothing is running any more, so a repeated call changes no rows and is not an error.
  EXPECT_EQ(run(imports.requeue_running()).value(), 0);
}

}  // namespace

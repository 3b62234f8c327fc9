// The golden image rows as a removal keeps them: the owner columns, the removal's mark and its
// commit, and the delete; the partial end keeps the mark (os_profile's mark_os_profile_partial).
#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/entities/vm/image_records.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "fixture.hpp"

namespace vm_test {
namespace {

using namespace ndd::db::entities::vm;
using ndd::db::Tx;
using nlohmann::json;

// Three images in different starting positions: 'one' is active and already carries a mark with an
// extra "note" key, 'two' is partially active with no status document, and 'three' is still
// importing. The note is what shows whether an operation replaces the mark or merges into it.
class ImageRecords : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (7, 'seven') ON CONFLICT DO NOTHING;
      INSERT INTO vm.os_profile (id, name, type_id, state, is_cluster_shared, owner_vdc, per_pool_status) VALUES
          ('00000000-0000-4000-8000-000000000001', 'one', 3, 'active', false, 7,
           '{"z01": {"status": "active"}, "_op": {"rpc_id": "old", "note": 1}}'),
          ('00000000-0000-4000-8000-000000000002', 'two', 3, 'partial_active', true, NULL, NULL),
          ('00000000-0000-4000-8000-000000000003', 'three', 3, 'importing', false, NULL, NULL);
    )");
  }
  // Takes a single digit only: the text already holds eleven of the last group's twelve digits.
  // The parse result is used unchecked.
  static ndd::core::Uuid id(int n) {
    return *ndd::core::Uuid::parse(fmt::format("00000000-0000-4000-8000-00000000000{}", n));
  }
  // A NULL column is read as the text 'null' and so parses to a JSON null, which lets tests
  // compare it like any other document.
  json status(int n) const {
    return json::parse(scalar(fmt::format("SELECT coalesce(per_pool_status, 'null') FROM vm.os_profile WHERE id = '{}'",
                                          id(n).to_string())));
  }
  // A missing row reads as an empty string, which the tests use to tell that an image is gone.
  std::string state(int n) const {
    return scalar(fmt::format("SELECT state FROM vm.os_profile WHERE id = '{}'", id(n).to_string()));
  }
};

TEST_F(ImageRecords, OwnerRow) {
  auto one = ok(in_tx([](Tx& tx) { return fetch_image_owner(tx, id(1)); }));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id, id(1));
  EXPECT_EQ(one->owner_vdc, 7);
  EXPECT_FALSE(one->is_cluster_shared);
  EXPECT_EQ(one->state, "active");
  auto two = ok(in_tx([](Tx& tx) { return fetch_image_owner(tx, id(2)); }));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->owner_vdc, std::nullopt);
  EXPECT_TRUE(two->is_cluster_shared);
  // An unknown image is a successful call with an empty result; ok() would fail the test on a real
  // error.
  EXPECT_FALSE(ok(in_tx([](Tx& tx) { return fetch_image_owner(tx, id(9)); })));
}

TEST_F(ImageRecords, TheRemovalMarkOnlyEntersFromAUsableState) {
  const struct {
    int image;
    std::uint64_t changed;
    const char* state_after;
  } cases[] = {{1, 1, "deleting"}, {2, 1, "deleting"}, {3, 0, "importing"}, {1, 0, "deleting"}, {9, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(ok(in_tx([&](Tx& tx) { return mark_image_deleting(tx, id(c.image), "req-1", "inst-a"); })), c.changed);
    EXPECT_EQ(state(c.image), c.state_after);
  }
  // The mark replaces an earlier one whole and keeps the pool entries.
  const json one = status(1);
  EXPECT_EQ(one["z01"], json({{"status", "active"}}));
  EXPECT_EQ(one["_op"]["rpc_id"], "req-1");
  EXPECT_EQ(one["_op"]["instance"], "inst-a");
  EXPECT_FALSE(one["_op"].contains("note"));
  const auto db_now = std::stoll(scalar("SELECT floor(extract(epoch FROM now()))::bigint"));
  EXPECT_LE(db_now - one["_op"]["since"].get<std::int64_t>(), 5);
  EXPECT_EQ(status(2)["_op"]["rpc_id"], "req-1") << "a null document counts as empty";
}

// Unlike marking, committing merges: "rpc_id" is overwritten, "note" survives and "committed" is
// added. Image 2 has no document at all, so its mark is built from nothing.
TEST_F(ImageRecords, CommitMergesIntoTheMarkAndPartialKeepsIt) {
  sql("UPDATE vm.os_profile SET state = 'deleting' WHERE name = 'one'");
  ASSERT_TRUE(in_tx([](Tx& tx) { return commit_image_removal(tx, id(1), "req-2"); }));
  EXPECT_EQ(status(1)["_op"], json({{"rpc_id", "req-2"}, {"note", 1}, {"committed", true}}));
  ASSERT_TRUE(in_tx([](Tx& tx) { return commit_image_removal(tx, id(2), "req-3"); }));
  EXPECT_EQ(status(2), json({{"_op", {{"rpc_id", "req-3"}, {"committed", true}}}}));

  // The patch names only z02, so the z01 entry and the mark must come through untouched. The
  // reason is stored beside them at the top level of the document.
  const json patch = {{"z02", {{"node_id", 2}, {"status", "removed"}}}};
  ASSERT_TRUE(in_tx([&](Tx& tx) { return mark_os_profile_partial(tx, id(1), patch, "node_failure"); }));
  EXPECT_EQ(status(1), json({{"z01", {{"status", "active"}}},
                             {"z02", {{"node_id", 2}, {"status", "removed"}}},
                             {"_op", {{"rpc_id", "req-2"}, {"note", 1}, {"committed", true}}},
                             {"_partial_reason", "node_failure"}}));
  EXPECT_EQ(state(1), "partial_active");
}

// The row count is the only sign of whether something was deleted: the second call succeeds with
// 0. Image 1 is still active here, so this delete does not ask for the deleting state.
TEST_F(ImageRecords, DeleteByPrimaryKey) {
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return delete_os_profile(tx, id(1)); })), 1u);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return delete_os_profile(tx, id(1)); })), 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.os_profile WHERE name IN ('one', 'two', 'three')"), "2");
}

TEST_F(ImageRecords, ARemovalEndsPartiallyOnlyUnderItsOwnMark) {
  ASSERT_EQ(ok(in_tx([](Tx& tx) { return mark_image_deleting(tx, id(1), "req-1", "inst-a"); })), 1u);
  const json patch = {{"z01", {{"node_id", 4}, {"status", "removed"}}}};
  const struct {
    const char* rpc_id;
    std::uint64_t changed;
  } cases[] = {{"req-other", 0}, {"req-1", 1}, {"req-1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpc_id);
    EXPECT_EQ(ok(in_tx([&](Tx& tx) { return end_removal_partial(tx, id(1), c.rpc_id, patch, "node_failure"); })),
              c.changed);
  }
  const json one = status(1);
  EXPECT_EQ(state(1), "partial_active");
  EXPECT_EQ(one["z01"], patch["z01"]);
  EXPECT_EQ(one["_op"]["rpc_id"], "req-1");
  EXPECT_EQ(one["_partial_reason"], "node_failure");
}

TEST_F(ImageRecords, TheRecoveryActsOnlyOnTheMarkItRead) {
  // Sets the state directly, without mark_image_deleting(), so image 1 keeps its old mark and
  // image 2 has none. Those are the two situations a recovery has to tell apart.
  sql("UPDATE vm.os_profile SET state = 'deleting' WHERE name IN ('one', 'two')");
  auto rows = ok(in_tx([](Tx& tx) { return fetch_deleting_images(tx); }));
  ASSERT_EQ(rows.size(), 2u);
  // Sorted by id so that the checks below do not depend on the order in which the query returns
  // the rows.
  std::ranges::sort(rows, {}, [](const DeletingImageRow& r) { return r.id.to_string(); });
  EXPECT_EQ(rows[0].per_pool_status, status(1));
  EXPECT_EQ(rows[1].per_pool_status, std::nullopt);
  const auto db_now = std::stoll(scalar("SELECT floor(extract(epoch FROM now()))::bigint"));
  EXPECT_LE(db_now - rows[0].db_now, 5);

  const json other_op = {{"rpc_id", "someone else"}};
  // The mark as read earlier serves as the condition for acting: the row changes only if it still
  // holds the same one. std::nullopt stands for having read no mark, so it does not match image 1.
  const std::optional<json> read_op = status(1)["_op"];
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return settle_deleting_image(tx, id(1), other_op, "recovery_interrupted"); })), 0u);
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return delete_deleting_image(tx, id(1), std::nullopt); })), 0u);
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return settle_deleting_image(tx, id(1), read_op, "recovery_interrupted"); })), 1u);
  EXPECT_EQ(status(1), json({{"z01", {{"status", "active"}}},
                             {"_op", {{"rpc_id", "old"}, {"note", 1}}},
                             {"_partial_reason", "recovery_interrupted"}}));
  // The mark still equals read_op, since settling keeps it, so here it is the state alone that
  // stops the delete.
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return delete_deleting_image(tx, id(1), read_op); })), 0u) << "no longer deleting";

  // A row without a mark is matched by none.
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return delete_deleting_image(tx, id(2), other_op); })), 0u);
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return delete_deleting_image(tx, id(2), std::nullopt); })), 1u);
  EXPECT_EQ(state(2), "");
}

}  // namespace
}  // namespace vm_test

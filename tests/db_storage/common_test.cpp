// The conventions every entity store follows: decoding by name and prefix, the statement kinds,
// the statements built from a declaration, the text-valued enumerations, time stamps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/entities/common.hpp"
#include "store_fixture.hpp"

namespace {

using namespace ndd::db;
using namespace ndd::db::entities;
using db_storage_test::StoreTest;

// An image-like table of our own, with every kind of column the decoders meet.
constexpr ColumnDecl kImageColumns[] = {{"id"}, {"name"}, {"state"}, {"note"}, {"seen"}};
constexpr std::string_view kImageKey[] = {"id"};
constexpr TableDecl kImage{"scratch", "image", kImageColumns, kImageKey};

struct ImageRow {
  std::int32_t id = 0;
  std::string name;
  ImageState state = ImageState::Importing;
  std::optional<std::string> note;

  static ndd::Result<ImageRow, DbError> decode(const Row& row, std::string_view p) {
    auto r = decoding([&] {
      return ImageRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name"), ImageState::Importing,
                      field<std::optional<std::string>>(row, p, "note")};
    });
    if (!r) return r;
    auto state = ImageState::decode_prefixed(row, p, "state");
    if (!state) return ndd::unexpected(state.error());
    r->state = *state;
    return r;
  }
};

class Conventions : public StoreTest {
 protected:
  static void SetUpTestSuite() {
    StoreTest::SetUpTestSuite();
    if (!db_) return;
    exec(R"(
      CREATE SCHEMA scratch;
      CREATE TABLE scratch.image (id integer PRIMARY KEY, name text, state text, note text,
                                  seen timestamptz NOT NULL DEFAULT now());
      CREATE SCHEMA "we""ird";
      CREATE TABLE "we""ird"."ta""ble" ("i""d" integer PRIMARY KEY, "va""l" text);
    )");
  }
  void SetUp() override {
    StoreTest::SetUp();
    exec("DELETE FROM scratch.image");
  }
};

TEST_F(Conventions, ReadOneTakesTheFirstRowOrNothing) {
  exec("INSERT INTO scratch.image (id, name, state) VALUES (1, 'a', 'active'), (2, 'b', 'failed'), (3, 'c', 'active')");
  const auto first = in_tx([](Tx& tx) {
    return read_one<ImageRow>(tx, "SELECT id, name, state, note FROM scratch.image ORDER BY id");
  });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->id, 1);
  EXPECT_EQ((*first)->state, ImageState::Active);

  const auto none = in_tx([](Tx& tx) {
    return read_one<ImageRow>(tx, "SELECT id, name, state, note FROM scratch.image WHERE id = $1", 42);
  });
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
}

TEST_F(Conventions, OptionalColumnsNullOrMissingAreAbsent) {
  exec("INSERT INTO scratch.image (id, name, state, note) VALUES (1, 'a', 'active', NULL)");
  for (const char* sql : {"SELECT id, name, state, note FROM scratch.image", "SELECT id, name, state FROM scratch.image"}) {
    const auto row = in_tx([&](Tx& tx) { return read_one<ImageRow>(tx, sql); });
    ASSERT_TRUE(row && row->has_value()) << sql;
    EXPECT_FALSE((*row)->note.has_value()) << sql;
  }
}

TEST_F(Conventions, RequiredColumnFailuresNameTheColumn) {
  exec("INSERT INTO scratch.image (id, name, state) VALUES (1, NULL, 'active')");
  struct Case {
    const char* name;
    const char* sql;
    const char* prefix;
    const char* text;
  };
  const Case cases[] = {
      {"NULL", "SELECT id, name, state FROM scratch.image", "",
       "Type Error: A null value was encountered while decoding \"name\""},
      {"NULL under a prefix", "SELECT id AS \"B_id\", name AS \"B_name\", state AS \"B_state\" FROM scratch.image", "B_",
       "Type Error: A null value was encountered while decoding \"B_name\""},
      {"missing column", "SELECT id, state FROM scratch.image", "", "Query Error: no column found for name: name"},
      {"other type", "SELECT 'x' AS id, name, state FROM scratch.image", "",
       "Query Error: error occurred while decoding column \"id\": cannot read \"x\" as the field's type"},
  };
  for (const auto& c : cases) {
    const auto row = in_tx([&](Tx& tx) -> ndd::Result<ImageRow, DbError> {
      auto rows = tx.query(c.sql);
      if (!rows) return ndd::unexpected(rows.error());
      return ImageRow::decode((*rows)[0], c.prefix);
    });
    ASSERT_FALSE(row) << c.name;
    EXPECT_EQ(row.error().text(), c.text) << c.name;
  }
}

TEST_F(Conventions, ReadAllFailsWholeOnAnUnknownEnumerationWord) {
  exec("INSERT INTO scratch.image (id, name, state) VALUES (1, 'a', 'importing'), (2, 'b', 'deleting'), "
       "(3, 'c', 'exploded')");
  const auto all = in_tx([](Tx& tx) {
    return read_all<ImageRow>(tx, "SELECT id, name, state, note FROM scratch.image ORDER BY id");
  });
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, DbErrorKind::Type);
  EXPECT_EQ(all.error().text(), "Type Error: unexpected value for ImageState enum: exploded");
}

TEST_F(Conventions, ImageStateWordsRoundTrip) {
  const std::pair<const char*, ImageState::Value> words[] = {{"importing", ImageState::Importing},
                                                             {"active", ImageState::Active},
                                                             {"partial_active", ImageState::PartialActive},
                                                             {"failed", ImageState::Failed},
                                                             {"deleting", ImageState::Deleting}};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    const auto [word, value] = words[i];
    const auto parsed = ImageState::parse(word);
    ASSERT_TRUE(parsed) << word;
    EXPECT_EQ(parsed->value(), value);
    EXPECT_EQ(static_cast<std::size_t>(parsed->value()), i);
    EXPECT_EQ(parsed->as_str(), word);
  }
  EXPECT_EQ(ImageState::parse("Active").error().text(), "Type Error: unexpected value for ImageState enum: Active");
}

TEST_F(Conventions, TwoRecordsFromOneRowByPrefix) {
  exec("INSERT INTO scratch.image (id, name, state) VALUES (1, 'a', 'active'), (2, 'b', 'failed')");
  const std::string sql = "SELECT " + kImage.select_list("A_") + ", b.id AS \"B_id\", b.name AS \"B_name\", "
                          "b.state AS \"B_state\", b.note AS \"B_note\" FROM " + kImage.table_ref() +
                          " JOIN scratch.image b ON b.id = \"image\".\"id\" + 1";
  const auto pair = in_tx([&](Tx& tx) -> ndd::Result<std::pair<ImageRow, ImageRow>, DbError> {
    auto rows = tx.query(sql);
    if (!rows) return ndd::unexpected(rows.error());
    auto a = ImageRow::decode((*rows)[0], "A_");
    auto b = ImageRow::decode((*rows)[0], "B_");
    if (!a || !b) return ndd::unexpected(a ? b.error() : a.error());
    return std::pair{*a, *b};
  });
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->first.id, 1);
  EXPECT_EQ(pair->second.id, 2);
  EXPECT_EQ(pair->second.state, ImageState::Failed);
}

TEST_F(Conventions, NamesWithDoubleQuotesAreDoubledInsideQuotes) {
  static constexpr ColumnDecl cols[] = {{"i\"d"}, {"va\"l"}};
  static constexpr std::string_view key[] = {"i\"d"};
  constexpr TableDecl weird{"we\"ird", "ta\"ble", cols, key};
  EXPECT_EQ(weird.table_ref(), R"("we""ird"."ta""ble")");
  EXPECT_EQ(weird.column_ref("va\"l"), R"("ta""ble"."va""l")");
  EXPECT_EQ(weird.quoted_column_name(0), R"("i""d")");

  const std::string_view insert_cols[] = {"i\"d", "va\"l"};
  const Where by_key[] = {{"i\"d"}};
  const Assign set_val[] = {{"va\"l"}};
  const auto r = in_tx([&](Tx& tx) -> ndd::Result<std::string, DbError> {
    if (auto i = rows_affected(tx, build_insert(weird, insert_cols, 1), 7, "x"); !i) return ndd::unexpected(i.error());
    if (auto u = rows_affected(tx, build_update(weird, set_val, by_key), "y", 7); !u) return ndd::unexpected(u.error());
    auto rows = tx.query(build_select(weird, by_key, {}, true), 7);
    if (!rows) return ndd::unexpected(rows.error());
    return (*rows)[0].get<std::string>("va\"l");
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "y");
}

TEST_F(Conventions, BuiltStatementsNumberAssignmentsBeforeConditions) {
  const Assign set[] = {{"name"}, {"seen", true}, {"note"}};
  const Where where[] = {{"id"}, {"state", Where::Op::IsDistinctFrom}, {"note", Where::Op::IsNotNull}};
  EXPECT_EQ(build_update(kImage, set, where),
            R"(UPDATE "scratch"."image" SET "name" = $1, "seen" = now(), "note" = $2 WHERE "image"."id" = $3 )"
            R"(AND "image"."state" IS DISTINCT FROM $4 AND "image"."note" IS NOT NULL)");
  const Where any[] = {{"id", Where::Op::EqAny}};
  const OrderBy order[] = {{"name", true}};
  EXPECT_EQ(build_select(kImage, any, order, true),
            R"(SELECT "image"."id" AS "id", "image"."name" AS "name", "image"."state" AS "state", )"
            R"("image"."note" AS "note", "image"."seen" AS "seen" FROM "scratch"."image" WHERE "image"."id" = ANY($1) )"
            R"(ORDER BY "image"."name" DESC LIMIT 1)");
}

TEST_F(Conventions, UpdatesAndInsertsReportWhatTheyTouched) {
  exec("INSERT INTO scratch.image (id, name, state) VALUES (1, 'a', 'active')");
  const Assign set[] = {{"state"}};
  const Where by_id[] = {{"id"}};
  const auto update_sql = build_update(kImage, set, by_id);
  const auto update_one_sql = build_update(kImage, set, by_id, Returning::Row);
  const std::string_view cols[] = {"id", "name", "state"};
  const auto insert_sql = build_insert(kImage, cols, 1, "ON CONFLICT (id) DO NOTHING", Returning::Row);

  const auto many = in_tx([&](Tx& tx) { return rows_affected(tx, update_sql, "failed", 99); });
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(*many, 0u);

  const auto missing = in_tx([&](Tx& tx) {
    return update_one_record<ImageRow>(tx, update_one_sql, {Param("failed"), Param(99)});
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "None of the records are updated");

  const auto stored = in_tx([&](Tx& tx) {
    return update_one_record<ImageRow>(tx, update_one_sql, {Param("deleting"), Param(1)});
  });
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->state, ImageState::Deleting);

  const auto skipped = in_tx([&](Tx& tx) {
    return insert_one_record<ImageRow>(tx, insert_sql, {Param(1), Param("again"), Param("active")});
  });
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().text(), "None of the records are inserted");

  const auto inserted = in_tx([&](Tx& tx) {
    return insert_one_record<ImageRow>(tx, insert_sql, {Param(2), Param("b"), Param("partial_active")});
  });
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(inserted->state, ImageState::PartialActive);
}

TEST_F(Conventions, TimeStampsReadInAnySessionTimeZone) {
  struct Case {
    const char* zone;
    const char* literal;
    const char* utc;
    std::int32_t offset_seconds;  // of the zone the server prints the value in
  };
  const Case cases[] = {
      {"UTC", "2026-03-04 05:06:07.000008+00", "2026-03-04 05:06:07.000008+00", 0},
      {"Asia/Kolkata", "2026-03-04 05:06:07.5+00", "2026-03-04 05:06:07.500000+00", 19800},
      {"America/St_Johns", "2026-12-31 23:59:59+00", "2026-12-31 23:59:59.000000+00", -12600},
      {"Asia/Kathmandu", "1999-01-01 00:00:00+00", "1999-01-01 00:00:00.000000+00", 20700},
  };
  for (const auto& c : cases) {
    std::string text;
    const auto ts = in_tx([&](Tx& tx) -> ndd::Result<Timestamp, DbError> {
      if (auto s = tx.exec(std::string("SET LOCAL TIME ZONE '") + c.zone + "'"); !s) return ndd::unexpected(s.error());
      auto rows = tx.query("SELECT $1::timestamptz AS ts", c.literal);
      if (!rows) return ndd::unexpected(rows.error());
      text = std::string((*rows)[0].raw("ts").value_or(""));
      return decoding([&] { return field<Timestamp>((*rows)[0], "", "ts"); });
    });
    ASSERT_TRUE(ts) << c.zone << ": " << ts.error().text();
    EXPECT_EQ(format_timestamptz(*ts), c.utc) << c.zone;
    Timestamp again{};
    std::int32_t offset = 0;
    ASSERT_TRUE(ndd::db::entities::detail::parse_timestamptz(text, again, offset)) << text;
    EXPECT_EQ(again, *ts) << text;
    EXPECT_EQ(offset, c.offset_seconds) << text;
  }
  const auto local = in_tx([](Tx& tx) -> ndd::Result<LocalTimestamp, DbError> {
    auto rows = tx.query("SELECT '2026-01-02 03:04:05.25'::timestamp AS ts");
    if (!rows) return ndd::unexpected(rows.error());
    return decoding([&] { return field<LocalTimestamp>((*rows)[0], "", "ts"); });
  });
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->time_since_epoch(),
            std::chrono::sys_days(std::chrono::year(2026) / 1 / 2).time_since_epoch() + std::chrono::hours(3) +
                std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(250));
}

TEST_F(Conventions, ConstraintDecisionsUseSqlstateAndConstraintName) {
  exec("INSERT INTO scratch.image (id, name, state) VALUES (1, 'a', 'active')");
  const auto dup = in_tx([](Tx& tx) { return tx.execute("INSERT INTO scratch.image (id) VALUES (1)"); });
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_unique_violation_of(dup.error(), "image_pkey"));
  EXPECT_FALSE(is_unique_violation_of(dup.error(), "image_name_key"));
  EXPECT_FALSE(is_foreign_key_violation_of(dup.error(), "image_pkey"));

  // The same words in a message of another kind decide nothing.
  DbError lookalike = DbError::custom("duplicate key value violates unique constraint \"image_pkey\"");
  EXPECT_FALSE(is_unique_violation_of(lookalike, "image_pkey"));
}

}  // namespace

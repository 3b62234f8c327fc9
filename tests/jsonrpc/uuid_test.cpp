/*
 * Runs the UUID parser over accepted and refused spellings, then checks generated version 4
 * values. Each accepted text is parsed and printed again, and the print must equal one lower-case
 * hyphenated form, so upper case, braces, the urn prefix and missing hyphens leave no trace in the
 * value. Generated values are checked for their marker bits, for repeats and for surviving a print
 * and a parse.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/uuid.hpp"

namespace {

using ndd::core::Uuid;

constexpr const char* kCanonical = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";

TEST(Uuid, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"6f9619ff-8b86-4d01-b42d-00cf4fc964ff", true},
      {"6F9619FF-8B86-4D01-B42D-00CF4FC964FF", true},
      {"6f9619ff8b864d01b42d00cf4fc964ff", true},
      {"{6f9619ff-8b86-4d01-b42d-00cf4fc964ff}", true},
      {"urn:uuid:6f9619ff-8b86-4d01-b42d-00CF4FC964FF", true},
      {"", false},
      {"6f9619ff-8b86-4d01-b42d-00cf4fc964f", false},     // 35
      {"6f9619ff-8b86-4d01-b42d-00cf4fc964fff", false},   // 37
      {"6f9619ff-8b864-d01-b42d-00cf4fc964ff", false},    // hyphen misplaced
      {"6f9619ffx8b86-4d01-b42d-00cf4fc964ff", false},
      {"6g9619ff-8b86-4d01-b42d-00cf4fc964ff", false},
      {"{6f9619ff8b864d01b42d00cf4fc964ff}", false},
      {"(6f9619ff-8b86-4d01-b42d-00cf4fc964ff)", false},
      {"urn:uuix:6f9619ff-8b86-4d01-b42d-00cf4fc964ff", false},
      {"6f9619ff-8b86-4d01-b42d-00cf4fc964f+", false},
      {" 6f9619ff-8b86-4d01-b42d-00cf4fc964f", false},
  };
  for (const auto& c : cases) {
    const auto id = Uuid::parse(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(id->to_string(), kCanonical) << c.text;
    }
  }
}

TEST(Uuid, RandomV4) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::random_v4();
    EXPECT_EQ(id.version(), 4);
    // The mask keeps the top two bits of byte 8, which hold the variant. They must read binary 10,
    // so the byte lies between 0x80 and 0xBF.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_EQ(Uuid::parse(id.to_string()), id);
  }
  EXPECT_EQ(fmt::format("{}", *Uuid::parse(kCanonical)), kCanonical);
  EXPECT_TRUE(Uuid{}.is_nil());
}

}  // namespace

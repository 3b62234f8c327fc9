/*
 * Checks that the accepted spellings of a UUID all parse to one canonical output, and that
 * name-based ids come out as fixed, repeatable values.
 */
#include <gtest/gtest.h>

#include "core/uuid.hpp"

namespace {

using ndd::core::Uuid;

TEST(Uuid, ParsesFourFormsAndRefusesTheRest) {
  const char* kCanonical = "0a1b2c3d-0000-4000-8000-00000000abcd";
  // Hex digits may be in either case but the urn:uuid: prefix may not, and braces go only with the
  // hyphenated form. The entry with a misplaced hyphen still has 36 characters, so length alone
  // cannot decide.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0a1b2c3d-0000-4000-8000-00000000abcd", true},
      {"0A1B2C3D-0000-4000-8000-00000000ABCD", true},
      {"0a1b2c3d00004000800000000000abcd", true},
      {"{0a1b2c3d-0000-4000-8000-00000000abcd}", true},
      {"urn:uuid:0a1b2c3d-0000-4000-8000-00000000abcd", true},
      {"URN:UUID:0a1b2c3d-0000-4000-8000-00000000abcd", false},
      {"{0a1b2c3d00004000800000000000abcd}", false},
      {"0a1b2c3d-0000-4000-8000-00000000abc", false},
      {"0a1b2c3d-0000-4000-8000-00000000abcg", false},
      {"0a1b2c3d0-000-4000-8000-00000000abcd", false},
      {" 0a1b2c3d-0000-4000-8000-00000000abcd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto u = Uuid::parse(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.text;
    if (u) {
      EXPECT_EQ(u->to_string(), kCanonical) << c.text;
    }
  }
}

// Known values of the name-based form; the same name always gives the same id.
TEST(Uuid, NameBasedIdsAreFixedByNamespaceAndName) {
  // Dereferenced unchecked, which holds only while both literals parse.
  const auto dns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const auto url = *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  const struct {
    Uuid ns;
    const char* name;
    const char* id;
  } cases[] = {
      {dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {url, "", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
  };
  for (const auto& c : cases) {
    const auto id = Uuid::name_based_v5(c.ns, c.name);
    EXPECT_EQ(id.to_string(), c.id) << c.name;
    // The version is the first digit of the third group, as in 5372 and 5ddf.
    EXPECT_EQ(id.version(), 5);
    EXPECT_EQ(Uuid::name_based_v5(c.ns, c.name), id);
  }
  EXPECT_NE(Uuid::name_based_v5(dns, "a"), Uuid::name_based_v5(dns, "b"));
}

}  // namespace

#include <gtest/gtest.h>

#include "core/uuid.hpp"

namespace {

using ndd::core::Uuid;

TEST(Uuid, ParsesFourFormsAndRefusesTheRest) {
  const char* kCanonical = "0a1b2c3d-0000-4000-8000-00000000abcd";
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

}  // namespace

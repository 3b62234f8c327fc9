// What the golden image methods share without services: the volume name the nodes know an image
// by, the scope word of an event's details, and how an image id is read from the parameters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "domain/os_image/image_params.hpp"
#include "domain/os_image/image_records.hpp"

namespace {

using namespace ndd::domain::os_image;
using nlohmann::json;

TEST(GoldenImageRecords, VolumeName) {
  const struct {
    std::optional<std::string> zvol;
    std::string name;
  } cases[] = {{"pool/images/deb12", "deb12"}, {"deb12", "deb12"}, {"pool/images/", ""}, {"", ""}, {std::nullopt, ""}};
  for (const auto& c : cases) EXPECT_EQ(golden_image_volume_name(c.zvol), c.name) << c.zvol.value_or("(none)");
}

TEST(GoldenImageRecords, EventScope) {
  ndd::auth::CallerGrants global;
  global.is_global = true;
  ndd::auth::CallerGrants scoped;
  scoped.scopes.push_back({.attr_id = 1, .value = 3});
  EXPECT_EQ(image_event_scope(global), "global");
  EXPECT_EQ(image_event_scope(scoped), "vdc");
  EXPECT_EQ(image_event_scope(ndd::auth::CallerGrants::empty()), "vdc");
}

TEST(GoldenImageRecords, ImageIdParameter) {
  EXPECT_EQ(read_golden_image_id(json("6F1C0A52-3B0E-4D7C-9A55-0F0E0D0C0B0A")).value(),
            "6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a");
  const json refused[] = {json(5), json("not-a-uuid"), json(nullptr), json::object()};
  for (const auto& v : refused) EXPECT_FALSE(read_golden_image_id(v)) << v.dump();
  EXPECT_NE(read_golden_image_id(json(5)).error().find("a formatted UUID string"), std::string::npos);
}

}  // namespace

// The manifest a library source publishes: decoding, the import rules, the reply form and the
// lookup by image id.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/os_library/manifest.hpp"

namespace {

using namespace ndd::domain::os_library;
using nlohmann::json;
using Kind = ndd::error::OsLibraryError::Kind;

// Checks how manifest text is decoded, which decoded items may be imported, how they are shown to
// a client and how one is found by its uuid. The texts are mostly built from one valid item with a
// few keys changed, so that a case fails for the reason it names. Decoding and the import rules
// are separate steps: an item with size 0 or a slash in its name decodes, and is refused only by
// the second check.
json item(json changes = json::object()) {
  json out = {{"name", "debian-12"}, {"version", 3},  {"format", "zfs"},
              {"url_path", "images/debian-12.zfs"},   {"size", 1024},
              {"sha256", std::string(64, 'a')},       {"uuid", "0b9d1f50-6b33-4f0c-9a51-3e5c2f0f7a11"}};
  for (auto& [k, v] : changes.items()) {
    // A null under a key with a leading dash removes that key: {"-uuid", nullptr} leaves the item
    // without a uuid. A null under a plain key is stored as null.
    if (v.is_null() && k.starts_with("-")) out.erase(k.substr(1));
    else out[k] = v;
  }
  return out;
}

// version is a json value rather than an int, so a case can pass any type of version.
std::string doc(json items, json version = 1) { return json{{"schema_version", version}, {"items", items}}.dump(); }

TEST(Manifest, DecodingOutcomes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Kind> kind;  // none: decodes
    // Looked for inside the message, not compared with the whole of it.
    std::string message;       // a part of the client's message
  };
  // Some texts are written by hand because dump() could not produce them, such as two values in a
  // row or a byte-order mark. Version 2 alone is unsupported, but with an item lacking sha256 it
  // is invalid, so the items are decoded before the version is judged. INT64_MAX decodes as an
  // item version, and 9223372036854775808, one more, does not; the 11 characters replaced to write
  // it are "version":3 with its quotes.
  const Case cases[] = {
      {"only the version", R"({"schema_version": 1})", std::nullopt, ""},
      {"white space around", " \n{\"schema_version\": 1}\n ", std::nullopt, ""},
      {"unknown keys", R"({"schema_version": 1, "x": 2, "items": [)" + item({{"extra", 1}}).dump() + "]}",
       std::nullopt, ""},
      {"generated_at null", R"({"schema_version": 1, "generated_at": null})", std::nullopt, ""},
      {"array form", R"([1, "2026", []])", std::nullopt, ""},
      {"largest version", doc(json::array({item({{"version", INT64_MAX}})})), std::nullopt, ""},
      {"items null", R"({"schema_version": 1, "items": null})", Kind::ManifestInvalid, "items"},
      {"version as a fraction", R"({"schema_version": 1.0})", Kind::ManifestInvalid, "schema_version"},
      {"version as a string", R"({"schema_version": "1"})", Kind::ManifestInvalid, "schema_version"},
      {"version zero", R"({"schema_version": 0})", Kind::ManifestInvalid, "schema_version 0 is not supported (v1 expected)"},
      {"version negative", R"({"schema_version": -4})", Kind::ManifestInvalid, "schema_version -4 is not supported"},
      {"version two", R"({"schema_version": 2})", Kind::ManifestSchemaUnsupported,
       "Unsupported manifest schema_version: found 2, supported up to 1"},
      {"version two with a bad item", doc(json::array({item({{"-sha256", nullptr}})}), 2), Kind::ManifestInvalid,
       "sha256"},
      {"item without sha256", doc(json::array({item({{"-sha256", nullptr}})})), Kind::ManifestInvalid,
       "missing field `sha256` in ManifestItem"},
      {"version past i64", R"({"schema_version": 1, "items": [)" +
                               item().dump().replace(item().dump().find("\"version\":3"), 11,
                                                     "\"version\":9223372036854775808") + "]}",
       Kind::ManifestInvalid, "version"},
      {"a string", R"("manifest")", Kind::ManifestInvalid, "ManifestV1"},
      {"array too long", R"([1, null, [], 4])", Kind::ManifestInvalid, "invalid length 4"},
      {"two values", R"({"schema_version": 1} {})", Kind::ManifestParse, "manifest.json parse error"},
      {"empty", "", Kind::ManifestParse, "manifest.json parse error"},
      {"byte-order mark", "\xEF\xBB\xBF{\"schema_version\": 1}", Kind::ManifestParse, "parse error"},
      {"nested past the limit, in a key nobody reads",
       R"({"schema_version": 1, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}", Kind::ManifestParse,
       "manifest.json parse error: recursion limit exceeded: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_manifest(c.text);
    // A case without a kind only has to decode; its message is not used.
    if (!c.kind) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), *c.kind);
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
  }
  auto two = parse_manifest(R"({"schema_version": 2})");
  // The error also carries both versions as numbers, so a client need not read them out of the
  // message.
  EXPECT_EQ(two.error().data(), json({{"found", 2}, {"supported", 1}}));
}

TEST(Manifest, OptionalKeysDecodeAsNoneAndTheReplyFormHasEveryKey) {
  // The first item has six keys, no uuid and its format in capitals; the second is the plain valid
  // one.
  auto got = parse_manifest(doc(json::array({item({{"-uuid", nullptr}, {"format", "ZFS"}}), item()})));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->items.size(), 2u);
  EXPECT_FALSE(got->items[0].uuid);
  const json shown = manifest_items_to_json(got->items);
  // Optional keys the manifest left out are still present in the reply, as null. The six keys
  // given become 20.
  EXPECT_EQ(shown[0].size(), 20u);
  // An item that cannot be imported is listed and marked, not dropped.
  EXPECT_EQ(shown[0]["importable"], false);
  EXPECT_EQ(shown[1]["importable"], true);
  EXPECT_TRUE(shown[0]["os_type"].is_null());
  EXPECT_FALSE(shown[0].contains("extra"));
}

// Tests check_importable_item on items that decode, with both sides of several limits.
TEST(Manifest, ImportRules) {
  struct Case {
    const char* name;
    json changes;
    std::string message;  // empty: importable
  };
  // min_size is accepted at 1125899906842624, which is 2^50, and refused one above it. incarnation
  // is accepted at 4102444800, the first second of 2100 in UTC, and refused at the next.
  // 2147483648 is 2^31, one past the largest 32-bit signed value. The qcow2 item also has size 0,
  // and the message is the one about the format, so that is checked first. Two dots are refused
  // anywhere in url_path, even inside a name such as a..zfs.
  const Case cases[] = {
      {"plain", json::object(), ""},
      {"upper-case digest", {{"sha256", std::string(64, 'F')}}, ""},
      {"largest incarnation", {{"incarnation", 4102444800}}, ""},
      {"largest min_size", {{"min_size", 1125899906842624}}, ""},
      {"format first", {{"format", "qcow2"}, {"size", 0}}, "Image format is not importable (zfs required): qcow2"},
      {"size zero", {{"size", 0}}, "Manifest item is invalid: size must be > 0"},
      {"min_size zero", {{"min_size", 0}}, "min_size out of sane range"},
      {"min_size past 2^50", {{"min_size", 1125899906842625}}, "min_size out of sane range"},
      {"63 hex digits", {{"sha256", std::string(63, 'a')}}, "sha256 must be 64 hex"},
      {"65 hex digits", {{"sha256", std::string(65, 'a')}}, "sha256 must be 64 hex"},
      {"a dot-dot segment", {{"url_path", "images/../etc/passwd"}}, "url_path must be relative without '..'"},
      {"two dots in a name", {{"url_path", "images/a..zfs"}}, "url_path must be relative without '..'"},
      {"leading slash", {{"url_path", "/images/a.zfs"}}, "url_path must be relative without '..'"},
      {"a full URL", {{"url_path", "https://other.example/a.zfs"}}, "url_path must be relative without '..'"},
      {"a query in the path", {{"url_path", "images/a.zfs?x=1"}}, "url_path must be segments"},
      {"an empty segment", {{"url_path", "images//a.zfs"}}, "url_path must be segments"},
      {"a backslash", {{"url_path", "images\\a.zfs"}}, "url_path must be segments"},
      {"a name with a slash", {{"name", "a/b"}}, "name must be"},
      {"a name starting with a dash", {{"name", "-rf"}}, "name must be"},
      {"a name with a space", {{"name", "a b"}}, "name must be"},
      {"a name of 65", {{"name", std::string(65, 'a')}}, "name must be"},
      {"version zero", {{"version", 0}}, "version must be >= 1"},
      {"logical sector zero", {{"sector_size_logical", 0}}, "sector_size_logical out of range"},
      {"physical sector past i32", {{"sector_size_physical", 2147483648}}, "sector_size_physical out of range"},
      {"incarnation past 2100", {{"incarnation", 4102444801}}, "incarnation must be epoch seconds"},
      {"incarnation negative", {{"incarnation", -1}}, "incarnation must be epoch seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_manifest(doc(json::array({item(c.changes)})));
    // Each case must decode, or the refusal would come from the parser and not from the import
    // rules.
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto checked = check_importable_item(parsed->items.at(0));
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find(c.message), std::string::npos) << checked.error().message();
  }
}

TEST(Manifest, LookupByUuid) {
  const auto id = *ndd::core::Uuid::parse("0b9d1f50-6b33-4f0c-9a51-3e5c2f0f7a11");
  // The first item's uuid cannot be parsed; the lookup passes over it and still finds the second.
  auto items = parse_manifest(doc(json::array({item({{"uuid", "not a uuid"}}), item()}))).value().items;
  auto found = find_item_by_uuid(items, id);
  // The result has two levels: an error when the manifest is ambiguous, and otherwise the item or
  // nothing.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->uuid, "0b9d1f50-6b33-4f0c-9a51-3e5c2f0f7a11");
  // An absent id is no error: value() succeeds and holds nothing, leaving the caller to choose the
  // refusal.
  EXPECT_FALSE(find_item_by_uuid(items, *ndd::core::Uuid::parse("00000000-0000-4000-8000-000000000001")).value());

  // The second uuid is the same one in capitals. Ids are compared by value and not by spelling, so
  // this is a duplicate, and the lookup fails instead of picking one of the two.
  auto twice = parse_manifest(doc(json::array({item(), item({{"uuid", "0B9D1F50-6B33-4F0C-9A51-3E5C2F0F7A11"}})})));
  auto dup = find_item_by_uuid(twice.value().items, id);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "Manifest item is invalid: duplicate image uuid 0b9d1f50-6b33-4f0c-9a51-3e5c2f0f7a11 in manifest");
}

}  // namespace

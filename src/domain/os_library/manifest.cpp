/*
 * Turns the text of an image manifest into typed records, renders them as JSON and checks an entry
 * before import. parse_manifest does a bounded JSON parse, reads the shape through read_manifest
 * and read_item, which stop at the first error, and then judges the schema version. Parsing looks
 * only at types and required fields; the values of an item are judged by check_importable_item,
 * which therefore has to run before an item is imported. find_item_by_uuid selects an item from a
 * parsed list.
 */
#include "domain/os_library/manifest.hpp"

#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_bounded.hpp"

namespace ndd::domain::os_library {

using error::OsImageError;
using error::OsLibraryError;
using nlohmann::json;

namespace {

// A shape failure: the reader's words, naming the field and the record.
struct ShapeError {
  std::string text;
};

// The default covers signed and unsigned integers alike. Floating point is named apart because
// read_i64 refuses it, even for 1.0.
const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

// A text in place of a size reads "invalid type: string, expected i64 for field `size` in
// ManifestItem".
std::string wrong_type(const json& v, std::string_view expected, std::string_view field, std::string_view record) {
  return fmt::format("invalid type: {}, expected {} for field `{}` in {}", type_name(v), expected, field, record);
}

// A JSON integer within signed 64 bits; a number with a fraction or exponent is none.
Result<std::int64_t, ShapeError> read_i64(const json& v, std::string_view field, std::string_view record) {
  if (v.is_number_unsigned()) {
    // Compared as unsigned, before the cast: 9223372036854775808 would otherwise become negative.
    // Such a number is an invalid value, not an invalid type.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return unexpected(ShapeError{fmt::format("invalid value: integer `{}`, expected i64 for field `{}` in {}",
                                               v.get<std::uint64_t>(), field, record)});
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // Non-negative integers from the parser were handled above, so this serves the negative ones.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return unexpected(ShapeError{wrong_type(v, "i64", field, record)});
}

Result<std::string, ShapeError> read_string(const json& v, std::string_view field, std::string_view record) {
  if (!v.is_string()) return unexpected(ShapeError{wrong_type(v, "a string", field, record)});
  return v.get<std::string>();
}

// Only JSON true and false are accepted, not 0, 1 or "true".
Result<bool, ShapeError> read_bool(const json& v, std::string_view field, std::string_view record) {
  if (!v.is_boolean()) return unexpected(ShapeError{wrong_type(v, "a boolean", field, record)});
  return v.get<bool>();
}

template <class T, class Read>
Result<void, ShapeError> optional_field(const json* v, std::optional<T>& out, Read read, std::string_view field,
                                        std::string_view record) {
  // A missing field and an explicit null both leave out untouched; a value of the wrong type is
  // still an error.
  if (v == nullptr || v->is_null()) return {};
  auto got = read(*v, field, record);
  if (!got) return unexpected(std::move(got.error()));
  out = std::move(*got);
  return {};
}

template <class T, class Read>
Result<void, ShapeError> required_field(const json* v, T& out, Read read, std::string_view field,
                                        std::string_view record) {
  // Only an absent field is "missing". An explicit null goes on to read, which reports it as an
  // invalid type.
  if (v == nullptr) return unexpected(ShapeError{fmt::format("missing field `{}` in {}", field, record)});
  auto got = read(*v, field, record);
  if (!got) return unexpected(std::move(got.error()));
  out = std::move(*got);
  return {};
}

// The order is part of the format: an item given as an array is matched by position, and read_item
// uses the same indexes. The six required fields come first, so a new optional key belongs at the
// end, with the array size and read_item extended to match.
constexpr std::array<std::string_view, 19> kItemKeys = {
    "name",          "version",          "format",           "url_path",        "size",
    "sha256",        "description",      "os_type",          "net_link_pattern", "zero_based_link",
    "default_shell", "sector_size_logical", "sector_size_physical", "guest_customization", "uefi",
    "min_size",      "os_version",       "uuid",             "incarnation"};
// Positions matter here as well: read_manifest reads indexes 0 to 2, and only the first is
// required.
constexpr std::array<std::string_view, 3> kManifestKeys = {"schema_version", "generated_at", "items"};

// The values of a record by field, from an object by key or from an array by position.
template <std::size_t N>
Result<std::array<const json*, N>, ShapeError> fields_of(const json& v, const std::array<std::string_view, N>& keys,
                                                       std::size_t required, std::string_view record) {
  // A null entry means that the field is absent. The others point into v, which must outlive the
  // result.
  std::array<const json*, N> out{};
  if (v.is_object()) {
    // Only known keys are looked up, so extra members of an object are ignored. Missing required
    // ones are left for required_field to report by name.
    for (std::size_t i = 0; i < N; ++i)
      if (auto it = v.find(std::string(keys[i])); it != v.end()) out[i] = &*it;
    return out;
  }
  if (v.is_array()) {
    // An item array may hold 6 to 19 elements and a manifest array 1 to 3. A longer array is
    // refused, whereas an object with extra members is not.
    if (v.size() > N || v.size() < required)
      return unexpected(ShapeError{fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                               record, N)});
    // Positions beyond a short array stay null and so read as absent optional fields.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return unexpected(ShapeError{fmt::format("invalid type: {}, expected struct {}", type_name(v), record)});
}

// Leaves the enclosing function with the first shape error. Declaring r_ inside the if keeps the
// many uses in one function from clashing.
#define NDD_TRY_FIELD(expr) \
  if (auto r_ = (expr); !r_) return unexpected(std::move(r_.error()))

Result<ManifestItem, ShapeError> read_item(const json& v) {
  constexpr std::string_view R = "ManifestItem";
  // The 6 is the number of leading required fields and has to agree with the required_field calls
  // below.
  auto f = fields_of(v, kItemKeys, 6, R);
  if (!f) return unexpected(std::move(f.error()));
  const auto& x = *f;
  ManifestItem item;
  // Each index must match the position of its name in kItemKeys. The fields are read in this
  // order, so with several bad ones the earliest is reported.
  NDD_TRY_FIELD(required_field(x[0], item.name, read_string, "name", R));
  NDD_TRY_FIELD(required_field(x[1], item.version, read_i64, "version", R));
  NDD_TRY_FIELD(required_field(x[2], item.format, read_string, "format", R));
  NDD_TRY_FIELD(required_field(x[3], item.url_path, read_string, "url_path", R));
  NDD_TRY_FIELD(required_field(x[4], item.size, read_i64, "size", R));
  NDD_TRY_FIELD(required_field(x[5], item.sha256, read_string, "sha256", R));
  NDD_TRY_FIELD(optional_field(x[6], item.description, read_string, "description", R));
  NDD_TRY_FIELD(optional_field(x[7], item.os_type, read_string, "os_type", R));
  NDD_TRY_FIELD(optional_field(x[8], item.net_link_pattern, read_string, "net_link_pattern", R));
  NDD_TRY_FIELD(optional_field(x[9], item.zero_based_link, read_bool, "zero_based_link", R));
  NDD_TRY_FIELD(optional_field(x[10], item.default_shell, read_string, "default_shell", R));
  NDD_TRY_FIELD(optional_field(x[11], item.sector_size_logical, read_i64, "sector_size_logical", R));
  NDD_TRY_FIELD(optional_field(x[12], item.sector_size_physical, read_i64, "sector_size_physical", R));
  NDD_TRY_FIELD(optional_field(x[13], item.guest_customization, read_string, "guest_customization", R));
  NDD_TRY_FIELD(optional_field(x[14], item.uefi, read_bool, "uefi", R));
  NDD_TRY_FIELD(optional_field(x[15], item.min_size, read_i64, "min_size", R));
  NDD_TRY_FIELD(optional_field(x[16], item.os_version, read_string, "os_version", R));
  NDD_TRY_FIELD(optional_field(x[17], item.uuid, read_string, "uuid", R));
  NDD_TRY_FIELD(optional_field(x[18], item.incarnation, read_i64, "incarnation", R));
  return item;
}

Result<ManifestV1, ShapeError> read_manifest(const json& v) {
  constexpr std::string_view R = "ManifestV1";
  auto f = fields_of(v, kManifestKeys, 1, R);
  if (!f) return unexpected(std::move(f.error()));
  const auto& x = *f;
  ManifestV1 out;
  NDD_TRY_FIELD(required_field(x[0], out.schema_version, read_i64, "schema_version", R));
  NDD_TRY_FIELD(optional_field(x[1], out.generated_at, read_string, "generated_at", R));
  // Absent items give an empty list, but an explicit null is refused as a wrong type, unlike in
  // optional_field.
  if (x[2] != nullptr) {
    if (!x[2]->is_array()) return unexpected(ShapeError{wrong_type(*x[2], "a sequence", "items", R)});
    for (const auto& element : *x[2]) {
      auto item = read_item(element);
      // One malformed item rejects the whole manifest; the items read so far are dropped.
      if (!item) return unexpected(std::move(item.error()));
      out.items.push_back(std::move(*item));
    }
  }
  return out;
}

#undef NDD_TRY_FIELD

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

bool is_name_char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char above
  // 127 can have.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Result<ManifestV1, OsLibraryError> parse_manifest(std::string_view text) {
  // The reader would skip a byte-order mark; a manifest is JSON text without one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return unexpected(OsLibraryError::ManifestParse("syntax error at line 1, column 1: a byte-order mark is not JSON"));
  // Text that is not JSON becomes ManifestParse, while JSON of the wrong shape becomes
  // ManifestInvalid below.
  auto doc = core::parse_json_bounded(text);
  if (!doc) return unexpected(OsLibraryError::ManifestParse(std::move(doc.error())));
  auto manifest = read_manifest(*doc);
  if (!manifest) return unexpected(OsLibraryError::ManifestInvalid(std::move(manifest.error().text)));
  // The version is judged after the shape, so a newer manifest gets this far only if it still
  // reads as v1. Version 0 is then invalid, while version 2 is reported as unsupported against 1.
  if (manifest->schema_version < 1)
    return unexpected(OsLibraryError::ManifestInvalid(
        fmt::format("schema_version {} is not supported (v1 expected)", manifest->schema_version)));
  if (manifest->schema_version > 1)
    return unexpected(OsLibraryError::ManifestSchemaUnsupported(manifest->schema_version, 1));
  return std::move(*manifest);
}

// Every key is written, with null for an unset field, so readers see the same members for each
// item. "importable" reflects the format alone; check_importable_item may still refuse the item.
json manifest_item_to_json(const ManifestItem& item) {
  return json{{"name", item.name},
              {"version", item.version},
              {"format", item.format},
              {"url_path", item.url_path},
              {"size", item.size},
              {"sha256", item.sha256},
              {"description", or_null(item.description)},
              {"os_type", or_null(item.os_type)},
              {"net_link_pattern", or_null(item.net_link_pattern)},
              {"zero_based_link", or_null(item.zero_based_link)},
              {"default_shell", or_null(item.default_shell)},
              {"sector_size_logical", or_null(item.sector_size_logical)},
              {"sector_size_physical", or_null(item.sector_size_physical)},
              {"guest_customization", or_null(item.guest_customization)},
              {"uefi", or_null(item.uefi)},
              {"min_size", or_null(item.min_size)},
              {"os_version", or_null(item.os_version)},
              {"uuid", or_null(item.uuid)},
              {"incarnation", or_null(item.incarnation)},
              {"importable", item.format == "zfs"}};
}

json manifest_items_to_json(const std::vector<ManifestItem>& items) {
  // Started as an array so that an empty list renders as [] and not as null.
  json out = json::array();
  for (const auto& item : items) out.push_back(manifest_item_to_json(item));
  return out;
}

bool is_safe_item_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Beginning with a letter or digit rules out names such as ".hidden" or "-x", whose characters
  // are otherwise allowed.
  if (std::isalnum(static_cast<unsigned char>(name.front())) == 0) return false;
  for (char c : name)
    if (!is_name_char(c)) return false;
  // Single dots are fine, two in a row are not: "a.b" passes and "a..b" fails.
  return name.find("..") == std::string_view::npos;
}

bool is_safe_url_path(std::string_view path) {
  if (path.empty() || path.size() > 1024) return false;
  std::size_t begin = 0;
  // The bound is inclusive so that a trailing slash is seen: for "a/" the second round starts at
  // 2, the length, and finds an empty segment. For "a/b" begin becomes 4, past the length 3, and
  // the loop ends.
  while (begin <= path.size()) {
    // Without a further slash find returns npos, which min turns into the end of the path.
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view segment = path.substr(begin, end - begin);
    // An empty segment also stands for a leading or doubled slash, so "/a" and "a//b" are refused
    // here.
    if (segment.empty() || segment == "." || segment.find("..") != std::string_view::npos) return false;
    for (char c : segment)
      if (!is_name_char(c)) return false;
    begin = end + 1;
  }
  return true;
}

Result<void, OsImageError> check_importable_item(const ManifestItem& item) {
  auto invalid = [](std::string text) { return unexpected(OsImageError::ManifestItemInvalid(std::move(text))); };
  // The format comes first, so an item of another format gets NotImportable whatever else is wrong
  // with it. The checks then run in order and the first failure is the one reported.
  if (item.format != "zfs") return unexpected(OsImageError::NotImportable(item.format));
  if (!is_safe_item_name(item.name))
    return invalid("name must be 1 to 64 of [A-Za-z0-9._-], beginning with a letter or digit, without '..'");
  if (item.size <= 0) return invalid("size must be > 0");
  // Values from 1 to 2^50 pass, both included. The shift starts from a 64-bit one because a 32-bit
  // int cannot hold the result.
  if (item.min_size && (*item.min_size < 1 || *item.min_size > (std::int64_t{1} << 50)))
    return invalid("min_size out of sane range");
  // Hex digits of either case are accepted; the text is not converted to one case here.
  if (item.sha256.size() != 64 || !std::ranges::all_of(item.sha256, is_hex)) return invalid("sha256 must be 64 hex");
  // is_safe_url_path would refuse these paths too, for an empty segment, the dots or the colon.
  // Testing them first gives the more precise message.
  if (item.url_path.starts_with('/') || item.url_path.find("..") != std::string::npos ||
      item.url_path.find("://") != std::string::npos)
    return invalid("url_path must be relative without '..'");
  if (!is_safe_url_path(item.url_path))
    return invalid("url_path must be segments of [A-Za-z0-9._-] joined by '/'");
  if (item.version < 1) return invalid("version must be >= 1");
  // Both sector sizes are held as 64-bit values but must fit a signed 32-bit integer, so
  // 2147483647 is the largest accepted.
  constexpr std::int64_t kMaxSector = std::numeric_limits<std::int32_t>::max();
  if (item.sector_size_logical && (*item.sector_size_logical < 1 || *item.sector_size_logical > kMaxSector))
    return invalid("sector_size_logical out of range");
  if (item.sector_size_physical && (*item.sector_size_physical < 1 || *item.sector_size_physical > kMaxSector))
    return invalid("sector_size_physical out of range");
  if (item.incarnation && (*item.incarnation < 0 || *item.incarnation > 4102444800))
    return invalid("incarnation must be epoch seconds");
  return {};
}

Result<std::optional<ManifestItem>, OsImageError> find_item_by_uuid(const std::vector<ManifestItem>& items,
                                                                   const core::Uuid& uuid) {
  // Points into items while searching; the result is a copy, so it does not depend on the list
  // afterwards.
  const ManifestItem* found = nullptr;
  for (const auto& item : items) {
    if (!item.uuid) continue;
    // Parsed values are compared, not their spelling. An item whose uuid is unset or does not
    // parse is passed over and causes no error.
    auto id = core::Uuid::parse(*item.uuid);
    if (!id || !(*id == uuid)) continue;
    // The search goes on after a match to find a second one: with two items of the same uuid,
    // neither is chosen.
    if (found != nullptr)
      return unexpected(OsImageError::ManifestItemInvalid(fmt::format("duplicate image uuid {} in manifest", uuid)));
    found = &item;
  }
  // No match is a success with an empty optional, so callers must test for it separately from the
  // error.
  if (found == nullptr) return std::optional<ManifestItem>{};
  return std::optional<ManifestItem>{*found};
}

}  // namespace ndd::domain::os_library

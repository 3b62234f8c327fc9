// The document a library source publishes: its items, how its text is read and checked, the rules
// an item must meet before it is imported, and the form in which an item is shown to clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "error/os_image.hpp"
#include "error/os_library.hpp"

namespace ndd::domain::os_library {

struct ManifestItem {
  std::string name;
  std::int64_t version = 0;
  std::string format;
  std::string url_path;
  std::int64_t size = 0;
  std::string sha256;
  std::optional<std::string> description;
  std::optional<std::string> os_type;
  std::optional<std::string> net_link_pattern;
  std::optional<bool> zero_based_link;
  std::optional<std::string> default_shell;
  std::optional<std::int64_t> sector_size_logical;
  std::optional<std::int64_t> sector_size_physical;
  std::optional<std::string> guest_customization;
  std::optional<bool> uefi;
  std::optional<std::int64_t> min_size;
  std::optional<std::string> os_version;
  std::optional<std::string> uuid;
  std::optional<std::int64_t> incarnation;
};

struct ManifestV1 {
  std::int64_t schema_version = 0;
  std::optional<std::string> generated_at;
  std::vector<ManifestItem> items;
};

// ManifestParse (not JSON), ManifestInvalid (wrong shape, a version below 1) or
// ManifestSchemaUnsupported (a version above 1, checked only once the shape fits).
Result<ManifestV1, error::OsLibraryError> parse_manifest(std::string_view text);

// Every field of the item, none as null, and "importable" (format exactly "zfs").
nlohmann::json manifest_item_to_json(const ManifestItem& item);
nlohmann::json manifest_items_to_json(const std::vector<ManifestItem>& items);

// The item's name and relative path become part of volume and dataset names and of the URL the
// image is fetched from, so both are held to narrow patterns: a name is 1 to 64 of [A-Za-z0-9._-]
// beginning with a letter or digit; a path is segments of that alphabet joined by single "/".
bool is_safe_item_name(std::string_view name);
bool is_safe_url_path(std::string_view path);

// NotImportable (format) or ManifestItemInvalid with the first rule that fails.
Result<void, error::OsImageError> check_importable_item(const ManifestItem& item);

// The one item carrying `uuid`; none when no item does; ManifestItemInvalid when two do.
Result<std::optional<ManifestItem>, error::OsImageError> find_item_by_uuid(const std::vector<ManifestItem>& items,
                                                                          const core::Uuid& uuid);

}  // namespace ndd::domain::os_library

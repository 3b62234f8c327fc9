// One queued OS image import and its JSON form, as the image import queue keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "stores/pending_record.hpp"

namespace ndd::stores::image_import {

// Queue states of an import.
inline constexpr std::string_view kStatusCreated = "created";
inline constexpr std::string_view kStatusRunning = "running";

enum class PoolImportStatus { Pending, Active, Failed };
std::string_view to_string(PoolImportStatus status) noexcept;

struct PoolPlanEntry {
  std::string pool;
  std::int32_t node_id = 0;
  std::string node_inet;
  PoolImportStatus status = PoolImportStatus::Pending;

  friend bool operator==(const PoolPlanEntry&, const PoolPlanEntry&) = default;
};

struct ImportCaller {
  std::int32_t uid = 0;
  std::optional<std::string> username;
  std::optional<std::string> remote_ip;
  bool is_cluster_shared = false;
  std::vector<std::int32_t> vdc_ids;

  friend bool operator==(const ImportCaller&, const ImportCaller&) = default;
};

struct ImageImportRecord {
  std::string rpc_id;
  std::string status{kStatusCreated};
  core::Uuid os_profile_id;
  std::int32_t library_id = 0;
  std::string item_name;
  std::int32_t version = 0;
  std::int64_t job_epoch = 0;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::vector<PoolPlanEntry> pools;
  std::uint32_t attempts = 0;
  ImportCaller caller;
  // The operator vouched for `sha256` (it did not come from a manifest read over plain HTTP):
  // only then may the image itself be fetched over plain HTTP.
  bool digest_trusted = false;

  friend bool operator==(const ImageImportRecord&, const ImageImportRecord&) = default;

  // A command's pending record (stores/pending_record.hpp).
  static constexpr std::string_view kPendingName = "image import";
  static PendingStep store(const RequestStores& stores, ImageImportRecord record);
  static PendingStep remove(const RequestStores& stores, std::string rpc_id);
};

// Compact JSON, keys in declaration order, absent optional texts left out, `digest_trusted`
// written only when true; the serialiser's
// message when a text is not UTF-8.
Result<std::string, std::string> serialize_image_import_record(const ImageImportRecord& record);

// Reads keys in any order and ignores unknown ones; `attempts` (0), `vdc_ids` (empty),
// `username` and `remote_ip` (absent, also when null) may be missing. A missing or repeated key,
// a value of the wrong type or out of range, an os_profile_id that is not a UUID or an unknown
// pool status is an error whose text names the key.
Result<ImageImportRecord, std::string> parse_image_import_record(std::string_view text);

}  // namespace ndd::stores::image_import

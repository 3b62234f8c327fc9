/*
 * Holds the helpers that storage reply flows share: one writes a JSON reply for a client, two
 * filter a dataset's properties in place. The filters are separate steps: the first keeps names
 * from a fixed list, and the second removes the key-related ones, which that list still lets
 * through.
 */
#include "callbacks/storage/handlers/common.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

using nlohmann::json;

namespace {

// Sorted, for the binary search.
constexpr std::array<std::string_view, 46> kAllowedZfsProperties = {
    "available",         "checksum",
    "compression",       "compressratio",
    "context",           "copies",
    "createtxg",         "creation",
    "dedup",             "defcontext",
    "encryption",        "fscontext",
    "guid",              "inconsistent",
    "keyformat",         "keylocation",
    "logbias",           "logicalreferenced",
    "logicalused",       "mlslabel",
    "objsetid",          "pbkdf2iters",
    "pbkdf2salt",        "primarycache",
    "readonly",          "redacted",
    "redundant_metadata", "refcompressratio",
    "referenced",        "refreservation",
    "reservation",       "rootcontext",
    "secondarycache",    "snapdev",
    "snapshot_count",    "snapshot_limit",
    "unique",            "used",
    "usedbychildren",    "usedbydataset",
    "usedbyrefreservation", "usedbysnapshots",
    "useraccounting",    "volblocksize",
    "volsize",           "written",
};
// Binary search gives wrong answers on an unsorted list, so a name added in the wrong place stops
// the build here.
static_assert(std::ranges::is_sorted(kAllowedZfsProperties));

// All three are also in kAllowedZfsProperties, so retain_allowed_zfs_properties alone does not
// hide them.
constexpr std::array<std::string_view, 3> kKeyProperties = {"keylocation", "keyformat", "pbkdf2salt"};

}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> storage_send_reply(const ReplyAreaContext& ctx,
                                                                              const json& response,
                                                                              std::string reply_to,
                                                                              std::string rpc_id) {
  // An empty body is the sign that writing failed, as valid JSON text is never empty. `ctx` and
  // `response` are references and must live until the awaitable ends.
  std::string body = compact_json(response);
  if (body.empty())
    co_return unexpected(error::DispatcherError::SerializationError("storage reply cannot be written as JSON"));
  co_return co_await ctx.publish_client_reply(std::move(reply_to), std::move(rpc_id), std::move(body));
}

void retain_allowed_zfs_properties(json& properties) {
  if (!properties.is_object()) return;
  for (auto it = properties.begin(); it != properties.end();) {
    // erase returns the next element, so the iterator moves on either way; advancing an erased
    // iterator would be undefined.
    if (std::ranges::binary_search(kAllowedZfsProperties, std::string_view(it.key())))
      ++it;
    else
      it = properties.erase(it);
  }
}

void drop_key_properties(json& properties) {
  // Erasing by key throws on a value that is not an object, hence the test; a name that is absent
  // is simply ignored.
  if (!properties.is_object()) return;
  for (auto name : kKeyProperties) properties.erase(std::string(name));
}

}  // namespace ndd::callbacks::storage::handlers

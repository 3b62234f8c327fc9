/*
 * Reads the whole boot media table over one pooled connection and turns its rows into a single
 * JSON object, which becomes the reply. The caller's grants play no part in the handler, and the
 * uid is only logged.
 */
#include "methods/vm/vm_boot_media_list.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/storage/boot_media.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_boot_media_list";

}  // namespace

boost::asio::awaitable<frame::MethodResult> vm_boot_media_list(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "vm-boot_media-list: uid={}", ctx.caller.uid);
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::BootMediaListDbError>,
      [](db::Tx& tx) { return db::entities::storage::list_boot_media(tx); }, frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Keyed by the id's text: members come out in key byte order ("10" before "2").
  nlohmann::json out = nlohmann::json::object();
  // Assigning by key means a repeated id would replace the earlier name. With no rows, out stays
  // {} and not null.
  for (const auto& row : *rows) out[std::to_string(row.id)] = row.name;
  co_return out;
}

const frame::RouteRow kVmBootMediaListRoute = frame::route<&vm_boot_media_list>("vm-boot_media-list", kLogTarget);

}  // namespace ndd::methods::vm

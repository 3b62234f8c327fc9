/*
 * Creates a tenant row from validated params and answers with the id the database gave it. The
 * parse refuses absent params with the method's own error and leaves the fields to the shared
 * parser; validate reports name and description lengths as one text. The handler then moves the
 * params into a new row, inserts it and reads the id from the stored row.
 */
#include "methods/vdc/vdc_create.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc.hpp"
#include "frame/route_row.hpp"
#include "methods/vdc/vdc_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_create";

// Builds one line of the length report. The doubled braces are fmt escapes for single ones, so an
// empty name gives: name: Validation error: length [{"max": Number(255), "min": Number(1),
// "value": String("")}].
std::string length_failure(std::string_view field, std::optional<std::size_t> min, std::size_t max,
                           std::string_view value) {
  // Dumping the value as JSON adds the surrounding quotes and escapes quotes and line feeds inside
  // it, so a value cannot break the one-line layout of its report.
  const std::string text = nlohmann::json(std::string(value)).dump();
  if (min)
    return fmt::format(R"({}: Validation error: length [{{"max": Number({}), "min": Number({}), "value": String({})}}])",
                       field, max, *min, text);
  return fmt::format(R"({}: Validation error: length [{{"max": Number({}), "value": String({})}}])", field, max,
                     text);
}
}  // namespace

Result<VdcCreateParams, error::DispatcherError> VdcCreateParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // This must come before the shared parser, so that absent and null params get CreateNoParams.
  if (!request.params || request.params->is_null()) return unexpected(error::VdcError::CreateNoParams());
  return params::parse_params<VdcCreateParams>(request);
}

std::optional<std::string> VdcCreateParams::validate() const {
  std::string report;
  // The separator goes before each line but the first, so the report has no trailing line feed.
  const auto add = [&](std::string line) { report += (report.empty() ? "" : "\n") + line; };
  // Lengths count characters, not bytes, so 255 two-byte letters still pass as a name.
  if (const auto n = char_count(name); n < 1 || n > 255) add(length_failure("name", 1, 255, name));
  if (description && char_count(*description) > 1024) add(length_failure("description", std::nullopt, 1024, *description));
  if (report.empty()) return std::nullopt;
  return report;
}

boost::asio::awaitable<frame::MethodResult> vdc_create(frame::RouteContext& ctx, VdcCreateParams params) {
  NLOG_DEBUG(kLogTarget, "VDC create REQ: UID == {}", ctx.caller.uid);
  // The name and description are moved out, so params must not be read for them afterwards. The
  // cast picks the quota base of params and copies just that part.
  const db::entities::vdc::NewVdc row{
      .name = std::move(params.name),
      .description = std::move(params.description),
      .quotas = static_cast<const db::entities::vdc::VdcQuotas&>(params),
      .created = db::entities::utc_now(),
  };
  auto stored = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vdc-create: failed to create VDC: {}", e.text());
        return error::VdcError::CreateDbError(e.text());
      },
      [&](db::Tx& tx) -> Result<db::entities::vdc::ManagementVdcRow, db::DbError> {
        return db::entities::vdc::insert_vdc(tx, row);
      },
      frame::TxMode::Connection);
  if (!stored) co_return unexpected(std::move(stored.error()));
  co_return nlohmann::json{{"vdc_id", stored->id}};
}

const frame::RouteRow kVdcCreateRoute = frame::route<&vdc_create>("vdc-create", kLogTarget);

}  // namespace ndd::methods::vdc

// The router's decoders, one per routed method, fed the `params` of a request as the intake
// decodes it. A decoder gives its record, holding what the client sent, or an error whose reply
// and log form can be written; the catalogue's decoding rule says which params must fail. The
// router's frame runs the same request over rows with the same decoders and a handler that needs
// no service, for a caller admitted with a temporary token (no permission check).
//   input: one byte choosing the row (0xff: the rest is a method name for the lookups and the
//   frame), then the params as JSON text (nothing: a request without params).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "db/influx/client.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "frame/caller.hpp"
#include "amqp/message_context.hpp"
#include "frame/route_context.hpp"
#include "params/members.hpp"
#include "router/diagnostic.hpp"
#include "router/route_table.hpp"
#include "router/router.hpp"
#include "error/dispatcher_error.hpp"
#include "error/vdc.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/record.hpp"
#include "services/services.hpp"
#include "support/catalogue.hpp"

namespace {

using nlohmann::json;
using nivaro_test::Decoding;
using nivaro_test::find_catalogued;
using nivaro_test::MethodEntry;
using ndd::error::DispatcherError;
using ndd::jsonrpc::JsonRpcRequest;
using ndd::params::MemberView;
using ndd::router::RouteRow;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "route_params: %s\n", what);
  std::abort();
}

// The member, written as JSON, is the value the client gave for its key (or position); fields
// with a reader of their own may take other forms and are not among the views.
void check_member(const MemberView& m, const json& params) {
  const json* given = nullptr;
  if (params.is_object()) {
    if (auto it = params.find(m.key); it != params.end()) given = &*it;
    if (!m.alias.empty())
      if (auto it = params.find(m.alias); it != params.end()) given = &*it;
  } else if (params.is_array() && m.index < params.size()) {
    given = &params[m.index];
  }
  if (m.optional) {
    if (given == nullptr || given->is_null()) {
      if (m.has_value) fault("an optional member without a value was filled");
      return;
    }
    if (!m.has_value) fault("an optional member with a value was left empty");
  } else if (given == nullptr) {
    return;
  }
  if (m.value && *m.value != *given) fault("a decoded member differs from the value given for it");
}

// The row's decoder; with `by_fields` the record is read by its fields alone and checked so.
bool decode(const RouteRow& row, const JsonRpcRequest& request, bool by_fields,
            std::optional<DispatcherError>& error) {
  auto members = row.decode(request);
  if (!members) {
    error.emplace(std::move(members.error()));
    return false;
  }
  if (by_fields)
    for (const auto& m : *members) check_member(m, request.params ? *request.params : json());
  return true;
}

// The handler of the frame's rows: the row's decoder, then the method's name, whatever the record.
boost::asio::awaitable<ndd::frame::MethodResult> echo(ndd::frame::RouteContext& ctx) {
  const RouteRow* row = ndd::router::find_route(ctx.request.method);
  if (row == nullptr) fault("the frame ran a row the route table does not hold");
  auto members = row->decode(ctx.request);
  if (!members) co_return std::unexpected(std::move(members.error()));
  co_return json(ctx.request.method);
}

// The route table's rows, each with `echo` as its handler, in the table's order.
const std::vector<RouteRow>& echo_rows() {
  static const std::vector<RouteRow> rows = [] {
    std::vector<RouteRow> out(ndd::router::route_rows().begin(), ndd::router::route_rows().end());
    for (auto& row : out) row.run = &echo;
    return out;
  }();
  return rows;
}

// A context whose pools lead nowhere: the frame's path up to the handler touches none of them.
ndd::services::Services& no_services() {
  static ndd::services::Services services{
      .config = {},
      .cluster_options = {},
      .postgres = ndd::db::PgPool(nullptr),
      .security_postgres = ndd::db::PgPool(nullptr),
      .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
      .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
      .mailer = std::nullopt,
      .amqp = {},
      .export_area = {},
      .blocking = {},
      .tasks = nullptr,
  };
  return services;
}

using Routed = ndd::Result<ndd::jsonrpc::JsonRpcResponse, DispatcherError>;

Routed frame(const JsonRpcRequest& request) {
  const ndd::frame::AuthenticatedCaller caller{.temp_token_hash = std::string(96, 'a'), .uid = 7};
  const ndd::amqp::MessageHeaders headers{};
  const std::optional<std::string> reply_to;
  std::optional<Routed> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        ndd::router::route_request_in(echo_rows(), request, headers, caller, no_services(),
                                                                  reply_to),
                        [&](std::exception_ptr failed, Routed routed) {
                          if (failed) fault("the router's frame threw");
                          out = std::move(routed);
                        });
  io.run();
  if (!out) fault("the router's frame did not finish");
  return std::move(*out);
}

// An error's reply goes out as JSON with its code and the request's id, and it has a log form.
void check_error(const DispatcherError& error, const ndd::core::Uuid& id) {
  const auto object = error.to_jsonrpc_response(id);
  const json reply = json::parse(ndd::jsonrpc::JsonRpcResponse::error(object).to_json_text(), nullptr, false);
  if (reply.is_discarded()) fault("an error reply is not JSON");
  if (reply.value("id", json()) != id.to_string()) fault("an error reply lost the request's id");
  if (!reply.contains("error") || reply["error"].value("code", json()) != object.code)
    fault("an error reply lost its code");
  std::string sink;
  ndd::router::diagnostic_form(error, sink);
  if (sink.empty()) fault("an error has no log form");
}

bool is_scalar(const json* p) { return p != nullptr && !p->is_null() && !p->is_object() && !p->is_array(); }

// What the catalogue's rule refuses whatever the record holds.
bool must_fail(Decoding rule, const json* p, std::size_t fields) {
  const bool none = p == nullptr || p->is_null();
  const bool too_long = p != nullptr && p->is_array() && p->size() > fields;
  switch (rule) {
    case Decoding::Common: return is_scalar(p) || too_long;
    case Decoding::Required: return none || is_scalar(p) || too_long;
    case Decoding::Object: return p == nullptr || !p->is_object();
    case Decoding::ObjectOrNone: return !none && !p->is_object();
    case Decoding::RefuseAbsent: return none;
    case Decoding::HandRead: return false;
  }
  return false;
}

// The object's values by position: only when the keys it holds are the record's first ones.
std::optional<json> as_array(const json& object, const MethodEntry& entry) {
  if (!entry.key_alias.empty() && object.contains(entry.key_alias)) return std::nullopt;
  json array = json::array();
  bool ended = false;
  for (auto key : entry.keys) {
    auto it = object.find(key);
    if (it == object.end()) {
      ended = true;
    } else {
      if (ended) return std::nullopt;
      array.push_back(*it);
    }
  }
  return array;
}

void lookups(std::string_view name) {
  using namespace ndd::router;
  // Any name the intake lets through: one without a row is answered "Method '<name>' not found".
  auto request = ndd::jsonrpc::decode_request(
      json{{"jsonrpc", "2.0"}, {"id", "0b7f5a1e-1c1d-4f53-9d52-4a4c3f7c2a10"}, {"method", name}}.dump(
          -1, ' ', false, json::error_handler_t::ignore));
  if (request && find_route(echo_rows(), request->method) == nullptr) {
    const auto routed = frame(*request);
    if (routed || routed.error().kind() != DispatcherError::Kind::RouterError ||
        routed.error().to_string() != "Method '" + request->method + "' not found")
      fault("a method without a row was not answered \"not found\"");
    check_error(routed.error(), request->id);
  }

  const RouteRow* found = find_route(name);
  const RouteRow* scanned = nullptr;
  for (const auto& row : route_rows())
    if (row.name == name) scanned = &row;
  if (found != scanned) fault("the route lookup disagrees with a scan of the rows");
  const MethodEntry* entry = find_catalogued(name);
  if (entry != nullptr && entry->name != name) fault("the catalogue gave another method");
  if (found != nullptr && entry == nullptr) fault("a routed method is not catalogued");
  if (auto field = nivaro_test::match_vm_migrate_key(name); field && *field >= 6) fault("vm-migrate has six fields");
}

JsonRpcRequest with_params(const JsonRpcRequest& request, json params) {
  JsonRpcRequest other = request;
  other.params = std::move(params);
  return other;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& row : ndd::router::route_rows())
    if (row.decode == nullptr) fault("a routed method has no decoder");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ndd::router;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0xff) {
    lookups(rest);
    return 0;
  }
  const auto rows = route_rows();
  const RouteRow& row = rows[data[0] % rows.size()];
  const MethodEntry* entry = find_catalogued(row.name);
  if (entry == nullptr) fault("a routed method is not catalogued");

  // The request as the intake hands it over.
  std::string body = R"({"jsonrpc":"2.0","id":"0b7f5a1e-1c1d-4f53-9d52-4a4c3f7c2a10","method":")";
  body += row.name;
  body += '"';
  if (!rest.empty()) {
    body += ",\"params\":";
    body += rest;
  }
  body += '}';
  auto request = ndd::jsonrpc::decode_request(body);
  if (!request) return 0;
  const json* params = request->params ? &*request->params : nullptr;

  const bool by_fields = entry->decoding == Decoding::Common || entry->decoding == Decoding::Required;
  std::optional<DispatcherError> error;
  const bool decoded = decode(row, *request, by_fields, error);
  if (decoded && must_fail(entry->decoding, params, entry->keys.size())) fault("params the rule refuses decoded");
  if (!decoded) {
    // A record's reader fails with JsonRpcValidationError; the method's own refusals (absent
    // params of a Required row, the checks some records make after reading) are its area's errors.
    if (by_fields && error->kind() != DispatcherError::Kind::JsonRpcValidationError && error->area() == nullptr)
      fault("the record reader failed with another kind than JsonRpcValidationError or its area's error");
    check_error(*error, request->id);
  }

  // The frame decodes once and answers {"code": 1, "data": <handler value>} or the decoder's error.
  const auto routed = frame(*request);
  if (routed.has_value() != decoded) fault("the router's frame and the decoder disagree");
  if (routed) {
    if (routed->id != request->id || routed->result != json{{"code", 1}, {"data", row.name}} || routed->error_object)
      fault("the success reply is not the handler's value in the router's frame");
    if (json::parse(routed->to_json_text(), nullptr, false).is_discarded()) fault("a success reply is not JSON");
  } else if (routed.error().to_string() != error->to_string() || routed.error().kind() != error->kind()) {
    fault("the router's frame answered another error than its decoder");
  }

  // By key or by position, the same values decode alike; only a positional form that ends before
  // the record's last field may be refused for its length (a record read by position wants every
  // element up to its last one, as the serializer's sequence form does).
  if (by_fields && params != nullptr && params->is_object()) {
    if (auto array = as_array(*params, *entry)) {
      const bool complete = array->size() == entry->keys.size();
      std::optional<DispatcherError> other;
      const bool by_position = decode(row, with_params(*request, std::move(*array)), by_fields, other);
      const bool refused_short =
          !by_position && !complete && other->to_string().find("invalid length") != std::string::npos;
      if (by_position != decoded && !refused_short) {
        std::fprintf(stderr, "route_params: %s: %s\n", std::string(row.name).c_str(),
                     decoded ? other->to_string().c_str() : error->to_string().c_str());
        fault("the object and the array of the same values decode differently");
      }
    }
  }

  // The log and reply forms of errors carrying the client's values.
  if (params != nullptr) {
    check_error(ndd::error::VdcError::DeleteVdcHasImages(*params), request->id);
    check_error(DispatcherError::ControllerError(static_cast<std::int32_t>(size), std::string(rest), *params),
                request->id);
  }
  return 0;
}

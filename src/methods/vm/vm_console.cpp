/*
 * Locates a VM's console, closes the connections still open to it and issues a fresh random token
 * for the next one. The VM row gives the ports and the node, and the node's public address is
 * preferred over the VM's own VNC address. The token reaches the client inside the wss URL, while
 * the token table and the security event get its fingerprint and the journal a masked URL. The
 * token is registered before the reply is returned, so a client cannot hold one that the table has
 * not yet been given.
 */
#include "methods/vm/vm_console.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "config/parse.hpp"
#include "core/runtime/run_blocking.hpp"
#include "core/security/security_event.hpp"
#include "db/entities/common.hpp"
#include "db/entities/node/node.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "domain/vm/console_dropper.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"
#include "platform/connection_dropper.hpp"
#include "publish/log_body.hpp"
#include "security_log/security_log.hpp"
#include "stores/console_token.hpp"
#include "stores/request_stores.hpp"
#include "security_log/emit.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_console";

// Where a VM's console is: the VM's own VNC address, its text console port, its NVMe console
// port and the node it runs on.
struct ConsoleTarget {
  // Used only when no public address was found for the node.
  std::optional<std::string> vnc_host;
  std::optional<std::int32_t> txt_console_port;
  std::int32_t ncp_port = 0;
  std::optional<std::int32_t> rhost;
};

// The inner join leaves out a VM without a console port row, which is why ncp_port needs no
// optional. host() drops the netmask from the address.
constexpr std::string_view kConsoleTargetHead =
    "SELECT host(m.vnc_host) AS vnc_host, m.txt_console_port, ncp.port AS ncp_port, m.rhost FROM vm.machine m "
    "INNER JOIN vm.nvmf_console_port ncp ON ncp.vm_id = m.id WHERE m.id = $1";

// The VM's console target when it is within `vdcs` (none: any VDC).
Result<std::optional<ConsoleTarget>, db::DbError> fetch_console_target(db::Tx& tx, std::int32_t vm_id,
                                                                       const std::optional<std::vector<std::int32_t>>& vdcs) {
  return db::entities::decoding([&]() -> Result<std::optional<ConsoleTarget>, db::DbError> {
    // The scope is part of the query, so a VM outside the caller's vDCs comes back as no row, just
    // like one that does not exist. The ids are bound as one array for ANY.
    auto rows = vdcs ? tx.query(std::string(kConsoleTargetHead) + " AND m.vdc = ANY($2) LIMIT 1", vm_id, *vdcs)
                     : tx.query(std::string(kConsoleTargetHead) + " LIMIT 1", vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return ConsoleTarget{.vnc_host = row->get<std::optional<std::string>>("vnc_host"),
                         .txt_console_port = row->get<std::optional<std::int32_t>>("txt_console_port"),
                         .ncp_port = row->get<std::int32_t>("ncp_port"),
                         .rhost = row->get<std::optional<std::int32_t>>("rhost")};
  });
}

// The node's public address without its prefix length; none when the node is unknown or the
// lookup fails.
std::optional<std::string> node_public_address(db::Tx& tx, std::int32_t node) {
  // A failed lookup is not passed on as an error, because vm_console can fall back to vnc_host. An
  // address without a slash is returned whole.
  auto found = db::entities::node::find_node_by_id(tx, node);
  if (!found || !*found) return std::nullopt;
  std::string address = (*found)->publicnet_inet;
  if (auto slash = address.find('/'); slash != std::string::npos) address.resize(slash);
  return address;
}

std::uint32_t random_word() {
  std::uint32_t word = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&word);
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on from where the last call
  // stopped. A call interrupted by a signal is repeated without moving filled.
  while (filled < sizeof word) {
    const auto n = getrandom(bytes + filled, sizeof word - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: never hand out a guessable credential
    }
    filled += static_cast<std::size_t>(n);
  }
  return word;
}

// Uniform below `bound`: words from the top, incomplete range are drawn again.
std::uint32_t secure_uniform_below(std::uint32_t bound) {
  // A plain remainder would favour small results. For bound 1000, UINT32_MAX % 1000 is 295, so
  // limit is 4294967000: the words below it form 4294967 full groups of 1000, and the 296 words
  // from there up are drawn again. bound must not be 0, as it is a divisor.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    const std::uint32_t word = random_word();
    if (word < limit) return word % bound;
  }
}

// Splits at runs of spaces and tabs and yields no empty fields: " a \t b " gives "a" and "b".
std::vector<std::string> split_fields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the text, which would otherwise add an empty
    // field.
    if (i > start) fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

}  // namespace

// Only the id is checked here. vm_console tests type itself, so that a wrong one gets its own
// error.
std::optional<std::string> VmConsoleParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

// Three independent draws are joined without padding, so the length varies: 3, 0 and 7 give
// "wss3_0_7". The underscores keep draws such as 1, 23 and 12, 3 apart.
std::string new_console_token() {
  const auto a = secure_uniform_below(kConsoleTokenBound);
  const auto b = secure_uniform_below(kConsoleTokenBound);
  const auto c = secure_uniform_below(kConsoleTokenBound);
  return fmt::format("wss{}_{}_{}", a, b, c);
}

Result<std::vector<std::vector<std::string>>, std::string> console_connections(std::string_view listing,
                                                                               std::string_view host,
                                                                               std::int32_t port) {
  // A line must be "tcpdrop" and four fields, of which the last two are the given host and port;
  // the group captures all four. QuoteMeta makes the dots of an address literal, as they would
  // otherwise match any character.
  const std::string pattern = "^tcpdrop\\s+(\\S+\\s+\\S+\\s+" + RE2::QuoteMeta(re2::StringPiece(host.data(), host.size())) + "\\s+" +
                              std::to_string(port) + ")\\s*$";
  const RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return unexpected(re.error());
  // This copy must outlive the loop, because rest and line are views into it.
  const std::string text = config::utf8_lossy(listing);
  std::vector<std::vector<std::string>> found;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The test for npos is needed for a last line without a newline: npos + 1 wraps to 0, so rest
    // would be the same text again and the loop would not end.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string entry;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re, &entry)) continue;
    NLOG_DEBUG(kLogTarget, "Found entry for tcpdrop: {}", entry);
    found.push_back(split_fields(entry));
  }
  return found;
}

// Best effort: a failed listing, a bad pattern or a failed drop is only logged, and the caller
// goes on to issue its token.
void drop_console_connections(platform::ConnectionDropper& dropper, const std::string& host, std::int32_t port) {
  auto listing = dropper.list();
  if (!listing) {
    NLOG_DEBUG(kLogTarget, "tcpdrop -l -a failed: {}", listing.error());
    return;
  }
  auto entries = console_connections(*listing, host, port);
  if (!entries) {
    NLOG_DEBUG(kLogTarget, "tcpdrop regex error: {}", entries.error());
    return;
  }
  for (const auto& fields : *entries) {
    // The exit status is not examined: a connection gone meanwhile is no failure.
    if (auto dropped = dropper.drop(fields); !dropped)
      NLOG_DEBUG(kLogTarget, "tcpdrop {} failed: {}", fmt::join(fields, " "), dropped.error());
  }
}

namespace {

// The console tokens handed out lately (the request stores' table, one for the process): a port
// vm-console asks its frame for.
class ConsoleTokens {
 public:
  // Keeps the stores or their error as it is, so a process without stores fails when table() is
  // called and not while the port is being made.
  static ConsoleTokens from(const frame::PortSource& source) { return ConsoleTokens(source.request_stores()); }
  // The table, or InternalError "request stores not initialized" without stores.
  Result<stores::ConsoleTokenStore*, error::DispatcherError> table() const {
    if (!stores_) return unexpected(stores_.error());
    // The pointer is borrowed: the table belongs to the request stores.
    return &(*stores_)->console_tokens();
  }

 private:
  explicit ConsoleTokens(Result<const stores::RequestStores*, error::DispatcherError> stores)
      : stores_(std::move(stores)) {}
  Result<const stores::RequestStores*, error::DispatcherError> stores_;
};

}  // namespace

boost::asio::awaitable<frame::MethodResult> vm_console(frame::RouteContext& ctx, VmConsoleParams params) {
  const std::int32_t type = params.type.value_or(1);
  if (type != 1 && type != 2) co_return unexpected(error::VmError::ConsoleInvalidType());
  NLOG_DEBUG(kLogTarget, "vm-console: uid={}, vm_id={}, type={}", ctx.caller.uid, params.id, type);

  // Fetched before any connection is dropped, so that a request which could not register its token
  // does not cut off whoever is on the console.
  auto tokens = ctx.port<ConsoleTokens>().table();
  if (!tokens) co_return unexpected(std::move(tokens.error()));
  // No value means no limit on vDCs, while an empty list means no vDC at all and is answered as
  // not found without a query.
  const auto granted = auth::granted_vdc_ids(ctx.grants);
  if (granted && granted->empty()) co_return unexpected(error::VmError::ConsoleVmNotFound(params.id));
  struct Found {
    ConsoleTarget target;
    std::optional<std::string> node_address;
  };
  auto read = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::ConsoleDbError>,
      [&](db::Tx& tx) -> Result<std::optional<Found>, db::DbError> {
        auto target = fetch_console_target(tx, params.id, granted);
        if (!target) return unexpected(std::move(target.error()));
        if (!*target) return std::nullopt;
        Found found{.target = std::move(**target)};
        if (found.target.rhost) found.node_address = node_public_address(tx, *found.target.rhost);
        return found;
      },
      frame::TxMode::Connection);
  if (!read) co_return unexpected(std::move(read.error()));
  if (!*read) co_return unexpected(error::VmError::ConsoleVmNotFound(params.id));
  const auto& target = (*read)->target;
  // Type 1 uses the NVMe console port and type 2 the text console port. This host and port serve
  // both for finding old connections and for the vnc value in the reply.
  const std::string host = (*read)->node_address ? *(*read)->node_address : target.vnc_host.value_or("");
  const std::int32_t port = type == 1 ? target.ncp_port : target.txt_console_port.value_or(0);

  // Whoever is still on this console goes before the new token is handed out.
  if (auto dropper = ctx.port<domain::vm::ConsoleDropper>().dropper) {
    // Listing and dropping block, so they run on the file pool when there is one. Capturing by
    // reference works because the coroutine frame keeps dropper, host and port until the wait is
    // over.
    if (auto pool = ctx.file_pool())
      co_await core::runtime::run_blocking(*pool, [&] { drop_console_connections(*dropper, host, port); });
    else
      drop_console_connections(*dropper, host, port);
  }

  const std::string token = new_console_token();
  const std::string& base_url = ctx.config().base_url;
  const std::string vnc = host + ":" + std::to_string(port);
  nlohmann::json out = {{"id", params.id}, {"type", type}, {"vnc", vnc}, {"wss", base_url + "/" + token}};
  // Same members as the reply, but with the token masked, so the journal cannot be used to open
  // the console.
  nlohmann::json journal = {
      {"id", params.id}, {"type", type}, {"vnc", vnc}, {"wss", base_url + "/" + std::string(publish::kMasked)}};

  // The table and the event below share this fingerprint, so the two can be matched without the
  // token itself.
  const std::string fp = security_log::token_fingerprint(token);
  (*tokens)->insert(fp, ctx.caller.uid, params.id);
  core::security::SecurityEvent event;
  event.event_type = core::security::SecurityEventType::VmConsoleAccess;
  event.result = "success";
  event.user_id = ctx.caller.uid;
  event.username = ctx.caller.username;
  event.object_type = "vm";
  event.object_id = std::to_string(params.id);
  event.remote_ip = ctx.message_context.remote;
  event.details = nlohmann::json{{"token_fp", fp}};
  security_log::emit_or_report(ctx.security_log(), std::move(event), kLogTarget);
  co_return frame::MethodValue::with_journal(std::move(out), std::move(journal));
}

const frame::RouteRow kVmConsoleRoute = frame::route<&vm_console>("vm-console", kLogTarget);

}  // namespace ndd::methods::vm

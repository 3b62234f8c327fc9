/*
 * Edits the JSON documents of a new VM in place, picks its storage pool from the database and
 * deletes its rows again when a later step fails. The functions share no state: each works on the
 * JSON or request context it is given, and refusals come back as values. choose_pool reads through
 * the request's database, while the removal uses the cleanup port's own, since it may run after
 * the handler has ended. remove_created_vm_on_failure only registers remove_created_vm, so it
 * belongs right after the commit that makes the rows visible.
 */
#include "methods/vm/vm_create_common.hpp"

#include <arpa/inet.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "db/entities/storage/pool.hpp"
#include "db/entities/storage/pool_choice.hpp"
#include "db/entities/vm/creation.hpp"
#include "db/entities/vm/deletion.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace storagedb = db::entities::storage;

// Only missing members are filled in: a "search" or "name_server" that is present stays as sent,
// even when it is null.
std::optional<std::string> complete_guest_resolver(json& guest) {
  if (!guest.is_object()) return std::nullopt;  // the guest check refuses it
  // operator[] inserts a null when the key is missing, so an absent resolver and an explicit null
  // both become an empty object on the next line.
  auto& resolver = guest["resolver"];
  if (resolver.is_null()) resolver = json::object();
  if (!resolver.is_object()) return std::string("resolver item is not a HASH");
  if (!resolver.contains("search")) {
    std::string domain = "local";
    if (const auto host = guest.find("hostname"); host != guest.end() && host->is_string()) {
      const auto& name = host->get_ref<const std::string&>();
      // Everything after the first dot is the domain: "web.corp.lan" gives "corp.lan", while "web"
      // has no dot and keeps "local".
      if (const auto dot = name.find('.'); dot != std::string::npos) domain = name.substr(dot + 1);
    }
    resolver["search"] = domain;
  }
  if (!resolver.contains("name_server")) resolver["name_server"] = json::array({"8.8.8.8", "1.1.1.1", "8.8.4.4"});
  return std::nullopt;
}

// The guest must be an object or null here, because operator[] throws on any other JSON type. A
// kms_host sent by the caller is overwritten, and it is already set when the Administrator check
// refuses. Only the presence of that user is checked, not its content.
Result<void, DispatcherError> apply_windows_guest(json& guest, const std::string& kms_host) {
  guest["kms_host"] = kms_host;
  const auto users = guest.find("users");
  if (users == guest.end() || !users->is_object() || !users->contains("Administrator"))
    return unexpected(VmError::CreateWindowsAdminRequired());
  return {};
}

namespace {

// Digits with an optional sign, point and fraction, and an optional exponent.
bool is_decimal_text(std::string_view s) {
  // The view is shortened past one sign, so "+-5" still fails at the digit count below.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point are counted together: "5." and ".5" pass, "." and "-" do
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused where
    // "1e3" passes.
    if (exp == 0) return false;
  }
  // Anything left over, a trailing space included, makes the text no number.
  return i == s.size();
}

// A pool counts only when its entry is an object whose "status" is exactly the string "active". A
// missing entry or a status of another type is simply not active, never an error.
bool image_active_on(const json& per_pool_status, const std::string& pool) {
  const auto entry = per_pool_status.find(pool);
  if (entry == per_pool_status.end() || !entry->is_object()) return false;
  const auto status = entry->find("status");
  return status != entry->end() && status->is_string() && status->get_ref<const std::string&>() == "active";
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

}  // namespace

// A selector is looked up directly and must name a consuming pool; without one the database picks
// the least used. Both ways meet at the same last two checks, so an automatic choice can still be
// refused because of the image.
boost::asio::awaitable<Result<ChosenPool, DispatcherError>> choose_pool(frame::RouteContext& ctx,
                                                                       const std::optional<std::string>& selector,
                                                                       const std::optional<json>& per_pool_status) {
  const std::string_view log_target = ctx.log_target();
  ChosenPool chosen;
  if (selector) {
    NLOG_DEBUG(log_target, "Using exact pool selector: guid={}", *selector);
    // Tested before the query, so text that is no number ends as "pool not found" and not as a
    // database error.
    if (!is_decimal_text(*selector)) co_return unexpected(VmError::CreatePoolNotFound());
    auto row = co_await frame::method_tx(
        ctx.db, frame::text_as<&VmError::CreateDbError>,
        [&](db::Tx& tx) { return storagedb::fetch_pool_brief(tx, *selector); }, frame::TxMode::Connection);
    if (!row) co_return unexpected(std::move(row.error()));
    // The result has two layers: the outer one holds a database error, the inner one is empty when
    // no row matched.
    if (!*row) co_return unexpected(VmError::CreatePoolNotFound());
    // A null consuming flag counts as false.
    if (!(*row)->consuming.value_or(false)) co_return unexpected(VmError::CreatePoolNotConsuming(*selector));
    chosen = {(*row)->guid, (*row)->name, (*row)->lif.value_or("")};
  } else {
    // Stays empty when there is no map and also when no pool in it is active; both cases fall back
    // to the choice among all pools.
    const auto active = [&] {
      std::vector<std::string> out;
      if (!per_pool_status || !per_pool_status->is_object()) return out;
      for (const auto& [name, entry] : per_pool_status->items())
        if (image_active_on(*per_pool_status, name)) out.push_back(name);
      return out;
    }();
    // Starts as a success without a row only because the type needs a value; both branches below
    // assign it.
    Result<std::optional<storagedb::PoolChoiceRow>, db::DbError> row = std::optional<storagedb::PoolChoiceRow>();
    if (!active.empty()) {
      NLOG_DEBUG(log_target, "Pool auto-selection (image-aware, active pools: {})", quoted_list(active));
      row = co_await ctx.db.with_connection(
          [&](db::Tx& tx) { return storagedb::fetch_least_used_pool_among(tx, active); });
    } else {
      NLOG_DEBUG(log_target, "Pool auto-selection (least_capacity_pool, no distribution map)");
      row = co_await ctx.db.with_connection([&](db::Tx& tx) { return storagedb::fetch_least_used_pool(tx); });
    }
    if (!row) co_return unexpected(VmError::CreateDbError(row.error().text()));
    if (!*row) co_return unexpected(VmError::CreatePoolNotFound());
    chosen = {(*row)->guid, (*row)->name, (*row)->lif.value_or("")};
  }
  if (!is_decimal_text(chosen.guid)) co_return unexpected(VmError::CreatePoolNotFound());
  // An absent or empty map skips this check. With {"p1": {"status": "copying"}} no pool is active,
  // so the choice runs over all pools, and whichever one it returns is refused here.
  if (per_pool_status && per_pool_status->is_object() && !per_pool_status->empty() &&
      !image_active_on(*per_pool_status, chosen.name))
    co_return unexpected(VmError::CreateImageNotOnPool(chosen.name));
  co_return chosen;
}

json port_command_object(const db::entities::network::CreatedVmPort& port) {
  // Slots 1 to 5 of a request become 5 to 9 in the command.
  json out = {{"slot", port.slot + 4},
              {"network_id", port.network_id},
              {"mac", port.mac},
              {"vale_switch_name", port.vale_switch_name},
              {"port_id", port.port_id},
              {"ip_guard", port.ip_guard}};
  // An unset member is left out altogether, so the reader of the command sees no key rather than a
  // null.
  if (port.address) out["address"] = *port.address;
  if (port.gw) out["GW"] = *port.gw;
  if (port.net_mask) out["netmask"] = *port.net_mask;
  if (port.ci_netmask) out["ci_netmask"] = *port.ci_netmask;
  if (port.net_cidr) out["net_cidr"] = *port.net_cidr;
  if (port.mtu) out["mtu"] = *port.mtu;
  if (port.ratelimit_mbits) out["ratelimit_mbits"] = *port.ratelimit_mbits;
  return out;
}

namespace {

// The address in dotted decimal as parsed, none when the text is no IPv4 address.
std::optional<std::string> formatted_ipv4(const std::string& text) {
  // inet_pton returns 1 only for a complete dotted address. Printing the parsed value again means
  // the result holds nothing but digits and dots, which matters because it is put into a shell
  // line.
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  char out[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &parsed, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

// The description must be an object or null when slot 5 has a valid address, since operator[] is
// applied to it.
void apply_edge_workaround(json& description, std::int32_t vm_id,
                           const std::vector<db::entities::network::CreatedVmPort>& ports,
                           std::string_view log_target) {
  // The slot is compared as stored, before the shift by 4 that port_command_object applies.
  const auto port = std::ranges::find(ports, 5, &db::entities::network::CreatedVmPort::slot);
  if (port == ports.end() || !port->address) return;
  const auto address = formatted_ipv4(*port->address);
  if (!address) {
    NLOG_WARN(log_target, "edge creation workaround: vm_id={} has no usable IPv4 address on slot 5", vm_id);
    return;
  }
  NLOG_DEBUG(log_target, "edge creation workaround: vm_id={}", vm_id);
  // Reached only once the address is known to be good: this operator[] would otherwise leave a
  // null "guest" in a description that should stay unchanged.
  json& guest = description["guest"];
  if (!guest.is_object()) guest = json::object();
  std::string script;
  // A script that is not a string is treated as absent and replaced.
  if (const auto it = guest.find("operator-script"); it != guest.end() && it->is_string()) script = it->get<std::string>();
  // The commands follow the script's own as commands of their own, whatever its last one was.
  const auto last = script.find_last_not_of(" \t");
  // "echo hi" gets " ; " appended, while "echo hi;" and a script ending in a newline already end
  // their command. A blank script needs no separator, as a leading ";" would be a shell syntax
  // error.
  if (last != std::string::npos && script[last] != ';' && script[last] != '\n') script += " ; ";
  script += fmt::format("/usr/bin/sed -i.BAK -e 's/^ListenAddress 0.0.0.0/ListenAddress {}/' /etc/ssh/sshd_config",
                        *address);
  // Joined with ";" and not "&&", so the upgrade and the restart run even if the sed before them
  // fails.
  script += " ; pkg upgrade -y -r mgmt Nivaro-net-branch-edge ; service nivaro_edge_daemon restart ";
  guest["operator-script"] = std::move(script);
}

// The parameter is taken by value, so the masking never reaches the caller's document, which may
// still be needed with its real passwords. A description without an object of users comes back
// unchanged.
json without_guest_secrets(json description) {
  const auto guest = description.find("guest");
  if (guest == description.end() || !guest->is_object()) return description;
  const auto users = guest->find("users");
  if (users == guest->end() || !users->is_object()) return description;
  for (auto& [name, user] : users->items()) {
    if (!user.is_object()) continue;
    // Only direct members of each user are looked at. A null stays null, so the kept copy still
    // shows that no value was given.
    for (auto& [key, value] : user.items())
      if (publish::is_secret_member(key) && !value.is_null()) value = publish::kMasked;
  }
  return description;
}

// The two string views are used after the transaction has suspended the coroutine, so their text
// must outlive it.
boost::asio::awaitable<bool> remove_created_vm(frame::CleanupPort port, std::string_view log_target,
                                               std::string_view method, std::int32_t vm_id) {
  auto db = port.db();
  auto removed = co_await db.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
    // Both steps share one transaction; a failed release returns its error before the delete is
    // tried.
    if (auto hold = db::entities::vm::release_creation_space(tx, vm_id); !hold) return hold;
    return db::entities::vm::delete_vm(tx, vm_id);
  });
  if (!removed) {
    NLOG_ERROR(log_target, "{}: removal of vm_id={} failed: {}", method, vm_id, removed.error().text());
    co_return false;
  }
  NLOG_INFO(log_target, "{}: vm_id={} removed after a failed creation", method, vm_id);
  co_return true;
}

frame::UndoToken remove_created_vm_on_failure(frame::RouteContext& ctx, std::int32_t vm_id) {
  const std::string_view log_target = ctx.log_target();
  const std::string_view method = ctx.method();
  // Captures copies and views but not ctx, because the attempt may run in the task group after the
  // handler's context is gone.
  auto attempt = [log_target, method, vm_id](frame::CleanupPort port) {
    return remove_created_vm(std::move(port), log_target, method, vm_id);
  };
  // The last lambda runs when no task group accepts the retry; its log line is then the only trace
  // that the VM's rows remain.
  return ctx.on_failure(frame::retried_once(ctx.cleanup(), "created VM removal", std::move(attempt), [=] {
    NLOG_ERROR(log_target, "{}: removal of vm_id={} failed: {}", method, vm_id, "no task group takes it");
  }));
}

}  // namespace ndd::methods::vm

/*
 * Registers the AMQP pools one after another through a replaceable function, then declares the
 * topology and returns the pool keys. The first error ends the whole step, and pools registered
 * before it are not taken back here. SAN and NDMP are the optional pools, and their keys are set
 * only once their pool is registered. They differ when credentials are lacking: SAN stops
 * start-up, NDMP is left out with a warning.
 */
#include "init/amqp/pools.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "amqp/declare.hpp"
#include "amqp/topology.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init::amqp {

using namespace ndd::amqp;

namespace {

namespace rmq = nivaro_rabbitmq;
using boost::asio::awaitable;
using error::DispatcherError;

// Changes only the bytes a to z, so the result does not depend on the locale: "ab-1" becomes
// "AB-1". The text serves the log line alone; the pool key keeps its own case.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The key is used twice, as the pool's name in the registry and as the virtual host to connect to,
// so the two cannot differ. The reference parameters live in the caller's frame, which holds
// because the caller awaits this coroutine within the same statement.
awaitable<Result<void, DispatcherError>> create_pool(const config::Config& cfg, const AddPool& add_pool,
                                                     std::string_view key, const std::string& user,
                                                     const std::string& password) {
  rmq::RabbitConnectionManager manager;
  manager.user = user;
  manager.password = password;
  manager.host = cfg.amqp_host;
  manager.vhost = std::string(key);
  manager.port = cfg.amqp_port;
  manager.heartbeat = cfg.amqp_heartbeat;
  rmq::PoolTimeouts timeouts;
  // One setting bounds both opening a connection and waiting for a free one: with 5 configured,
  // each may take 5 seconds.
  timeouts.connect = std::chrono::seconds(cfg.amqp_connection_timeout);
  timeouts.wait = std::chrono::seconds(cfg.amqp_connection_timeout);
  const std::size_t size = cfg.amqp_pool_size;
  auto added = co_await add_pool(std::string(key), std::move(manager), size, timeouts);
  if (!added) {
    co_return unexpected(
        DispatcherError::AmqpError(fmt::format("Failed to create connection pool for {}: {}", key, added.error())));
  }
  NLOG_INFO(kLogTarget, "The {} channel pool has been created (size: {})", ascii_upper(key), size);
  co_return Result<void, DispatcherError>{};
}

// A pair counts as given only when both halves are set; a user without a password is treated like
// no credentials.
bool either_empty(const std::string& user, const std::string& password) { return user.empty() || password.empty(); }

// Gives the registry's function the shape of AddPool. The arguments are taken by value, so they
// stay in this coroutine's frame until the registration ends.
awaitable<std::expected<void, std::string>> registry_add_pool(std::string key, rmq::RabbitConnectionManager manager,
                                                              std::size_t max_size, rmq::PoolTimeouts timeouts) {
  co_return co_await rmq::RabbitPools::add_pool(std::move(key), std::move(manager), max_size, timeouts);
}

}  // namespace

awaitable<Result<AmqpPoolKeys, DispatcherError>> create_amqp_pools(const config::Config& cfg,
                                                                   const core::types::ClusterOptions& options,
                                                                   db::PgPool pool) {
  co_return co_await create_amqp_pools(cfg, options, std::move(pool), AddPool(registry_add_pool));
}

// Registers one row's pool; a refusal ends the step.
#define NDD_CREATE_POOL(key_, user_, pass_)                                \
  if (auto r = co_await create_pool(cfg, add_pool, key_, user_, pass_); !r) \
  co_return unexpected(std::move(r.error()))

awaitable<Result<AmqpPoolKeys, DispatcherError>> create_amqp_pools(const config::Config& cfg,
                                                                   const core::types::ClusterOptions& options,
                                                                   db::PgPool pool, AddPool add_pool) {
  AmqpPoolKeys keys;
  // Raised by hand beside each group: 3 + 2 + 2 + 1 makes 8 pools, 9 or 10 with SAN and NDMP. A
  // pool added to the step needs its own increment, or the total logged at the end is wrong.
  std::size_t count = 0;

  NDD_CREATE_POOL(kMgmtVhost, cfg.amqp_mgmt_dispatcher_user, cfg.amqp_mgmt_dispatcher_pass);
  // The vi and vm pools log in with the same credentials but remain two pools, as each connects to
  // its own virtual host.
  NDD_CREATE_POOL(kViVhost, cfg.amqp_mgmt2vi_user, cfg.amqp_mgmt2vi_pass);
  NDD_CREATE_POOL(kVmVhost, cfg.amqp_mgmt2vi_user, cfg.amqp_mgmt2vi_pass);
  count += 3;

  // Checked ahead of its own pool rather than at the top, so a missing pair is reported after the
  // three pools above have been registered.
  if (either_empty(cfg.amqp_mgmt2nodeside_user, cfg.amqp_mgmt2nodeside_pass)) {
    co_return unexpected(
        DispatcherError::ConfigError("nodeside_vhost credentials (AMQP_MGMT2NODESIDE_USER/PASS) are required"));
  }
  NDD_CREATE_POOL(kNodesideVhost, cfg.amqp_mgmt2nodeside_user, cfg.amqp_mgmt2nodeside_pass);
  NDD_CREATE_POOL(kStorageVhost, cfg.amqp_mgmt2storage_user, cfg.amqp_mgmt2storage_pass);
  count += 2;

  // Once the options turn SAN on, missing credentials are a configuration error. With SAN off the
  // credentials are not looked at and keys.san is left as it was built.
  if (san_enabled(options)) {
    if (either_empty(cfg.amqp_mgmt2san_user, cfg.amqp_mgmt2san_pass)) {
      co_return unexpected(
          DispatcherError::ConfigError("SAN controller has been enabled but credentials has not been provided"));
    }
    NDD_CREATE_POOL(kSanVhost, cfg.amqp_mgmt2san_user, cfg.amqp_mgmt2san_pass);
    keys.san = std::string(kSanVhost);
    ++count;
  } else {
    NLOG_DEBUG(kLogTarget, "SAN controller disabled");
  }

  NDD_CREATE_POOL(kNetVhost, cfg.amqp_mgmt2net_user, cfg.amqp_mgmt2net_pass);
  NDD_CREATE_POOL(kEdgeVhost, cfg.amqp_mgmt2edge_user, cfg.amqp_mgmt2edge_pass);
  count += 2;

  // Two gates: the option asks for NDMP, then ndmp_enabled decides whether the pool can be made.
  // If only the first holds, start-up goes on without the pool and without keys.ndmp.
  if (options.ndmp > 0) {
    if (ndmp_enabled(cfg, options)) {
      NLOG_DEBUG(kLogTarget, "NDMP support has been enabled");
      NDD_CREATE_POOL(kNdmpVhost, cfg.amqp_mgmt2ndmp_user, cfg.amqp_mgmt2ndmp_pass);
      keys.ndmp = std::string(kNdmpVhost);
      ++count;
    } else {
      NLOG_WARN(kLogTarget, "NDMP support has been enabled but no AMQP credentials has been provided to management");
    }
  } else {
    NLOG_DEBUG(kLogTarget, "NDMP support disabled");
  }

  if (either_empty(cfg.amqp_mgmt2imgdistr_user, cfg.amqp_mgmt2imgdistr_pass)) {
    co_return unexpected(
        DispatcherError::ConfigError("imgdistr_vhost credentials (AMQP_MGMT2IMGDISTR_USER/PASS) are required"));
  }
  NDD_CREATE_POOL(kImgdistrVhost, cfg.amqp_mgmt2imgdistr_user, cfg.amqp_mgmt2imgdistr_pass);
  ++count;
#undef NDD_CREATE_POOL

  // Comes after the last registration, so a refused pool ends the step before anything is
  // declared. The database pool is moved in because nothing below uses it.
  if (auto declared = co_await declare_amqp_topology(cfg, options, std::move(pool)); !declared) {
    co_return unexpected(std::move(declared.error()));
  }
  NLOG_INFO(kLogTarget, "AMQP connection pools initialized ({} pools total)", count);

  // Filled in only now, when these pools are registered and the topology is declared; an error
  // return above carries no keys.
  keys.mgmt = std::string(kMgmtVhost);
  keys.vm = std::string(kVmVhost);
  keys.nodeside = std::string(kNodesideVhost);
  keys.storage = std::string(kStorageVhost);
  keys.net = std::string(kNetVhost);
  keys.edge = std::string(kEdgeVhost);
  keys.imgdistr = std::string(kImgdistrVhost);
  co_return keys;
}

}  // namespace ndd::init::amqp

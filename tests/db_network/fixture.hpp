// A migrated database of its own per test, a pool on it, and the rows the network tests build on.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "db/entities/network/admission.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "error/vm.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace net_test {

// What a flow's transaction ends with: the flow's own error or the pool's.
struct Failure {
  std::optional<ndd::error::DispatcherError> vm;
  std::optional<ndd::db::DbError> db;
  Failure(ndd::error::DispatcherError e) : vm(std::move(e)) {}
  Failure(ndd::db::DbError e) : db(std::move(e)) {}
  std::string text() const { return vm ? vm->debug_string() : db->text(); }
};

class NetDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("net");
    auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 6}));
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
    conn_ = std::make_unique<pqxx::connection>(db_->url());
  }
  void TearDown() override {
    conn_.reset();
    pool_.reset();
    db_.reset();
  }

  // Runs fn(Tx&) in a transaction of the pool, committed when fn returns a value.
  template <class F>
  auto tx(F fn) {
    return nivaro_test::run(pool_->tx(std::move(fn)));
  }
  // Runs a port flow fn(Tx&) -> Result<T, DispatcherError> in a transaction, committed when it
  // succeeds and abandoned when it fails.
  template <class F>
  auto flow(F fn) {
    using T = typename std::invoke_result_t<F&, ndd::db::Tx&>::value_type;
    return nivaro_test::run(pool_->tx([&](ndd::db::Tx& tx) -> ndd::Result<T, Failure> {
      auto r = fn(tx);
      if (!r) return ndd::unexpected(Failure(r.error()));
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*r);
      }
    }));
  }

  // Fixture statements and checks on a connection of the test's own, each committed at once.
  void sql(const std::string& text) const {
    pqxx::work w(*conn_);
    w.exec(text);
    w.commit();
  }
  std::string scalar(const std::string& text) const {
    pqxx::nontransaction n(*conn_);
    auto r = n.exec(text);
    return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
  }
  long count(const std::string& from_where) const { return std::stol(scalar("SELECT count(*) FROM " + from_where)); }

  // A network: IPv4 CIDR and gateway (or NULL), IPv6 prefix (or NULL).
  void network(int id, int type, const char* cidr, const char* gw, const char* cidr_v6 = nullptr,
               bool ext_managed = false, std::optional<int> mtu = 1500) const {
    const auto lit = [](const char* v) { return v ? fmt::format("'{}'", v) : std::string("NULL"); };
    sql(fmt::format(
        "INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, net_cidr_v6, "
        "ext_managed_ippool, mtu) VALUES ({}, {}, 'net{}', {}, {}, {}, {}, {})",
        id, type, id, lit(cidr), lit(gw), lit(cidr_v6), ext_managed, mtu ? std::to_string(*mtu) : "NULL"));
  }
  // Block addresses first..last of a network's IPv4 pool.
  void pool(int network_id, const char* first, const char* last) const {
    sql(fmt::format("SELECT network.fill_blockaddr({}, '{}', '{}')", network_id, first, last));
  }
  void vdc(int id) const { sql(fmt::format("INSERT INTO management.vdc (id, name) VALUES ({}, 'vdc{}') ON CONFLICT DO NOTHING", id, id)); }
  void assign(int network_id, int vdc_id, std::optional<int> limit = std::nullopt) const {
    vdc(vdc_id);
    sql(fmt::format("INSERT INTO network.vdc_assignment (network_id, vdc_id, addr_limit) VALUES ({}, {}, {})",
                    network_id, vdc_id, limit ? std::to_string(*limit) : "NULL"));
  }
  void vm(int id, int vdc_id) const {
    sql(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) "
                    "VALUES ({}, {}, 'vm{}', 1, 1, 1073741824, 1, 1)",
                    id, vdc_id, id));
  }
  // A port of a VM with its assignment (stored slot) and, optionally, one allocated address.
  int port(int vm_id, int network_id, int stored_slot, const char* mac, const char* address = nullptr,
           bool on_hold = false) const {
    const int id = std::stoi(scalar(fmt::format(
        "INSERT INTO network.vale_port (network_id, port_mac, ip_guard, on_hold) VALUES ({}, '{}', true, {}) "
        "RETURNING id",
        network_id, mac, on_hold)));
    sql(fmt::format("INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot, on_hold) VALUES ({}, {}, {}, {})",
                    vm_id, id, stored_slot, on_hold));
    if (address)
      sql(fmt::format("INSERT INTO network.ippool_port_allocations (port, address, network, on_hold) "
                      "VALUES ({}, '{}', {}, {})",
                      id, address, network_id, on_hold));
    return id;
  }

  // Waits until `n` sessions of this database wait for a lock of `locktype` ("advisory",
  // "transactionid").
  bool wait_for_waiters(const std::string& locktype, int n = 1) const {
    for (int i = 0; i < 500; ++i) {
      if (count("pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE a.datname = current_database() AND "
                "l.locktype = '" + locktype + "' AND NOT l.granted") >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pool_;
  std::unique_ptr<pqxx::connection> conn_;
};

// A transaction of its own on another thread: `body` runs, then the transaction stays open
// until commit() (or the destructor) lets it end; it commits when `body` succeeded.
class HeldTx {
 public:
  template <class F>
  HeldTx(ndd::db::PgPool pool, F body) {
    auto ran = ran_.get_future();
    thread_ = std::thread([this, pool, body = std::move(body)]() mutable {
      auto done = release_.get_future();
      auto r = nivaro_test::run(pool.tx([&](ndd::db::Tx& tx) -> ndd::Result<int, ndd::db::DbError> {
        auto out = body(tx);
        ran_.set_value(out.has_value() ? std::string() : out.error().text());
        done.wait();
        if (!out) return ndd::unexpected(out.error());
        return 0;
      }));
      result_ = r ? std::string() : r.error().text();
    });
    body_error_ = ran.get();
  }
  HeldTx(const HeldTx&) = delete;
  HeldTx& operator=(const HeldTx&) = delete;
  ~HeldTx() { commit(); }
  // Empty when the body succeeded.
  const std::string& body_error() const { return body_error_; }
  // Lets the transaction end; the commit's error text, empty when it committed.
  std::string commit() {
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
    return result_;
  }

 private:
  std::promise<std::string> ran_;
  std::promise<void> release_;
  std::thread thread_;
  std::string body_error_;
  std::string result_;
};

// Made-MAC octets in a fixed order; the last one repeats.
inline ndd::db::entities::network::MacDraw draws(std::vector<ndd::db::entities::network::MacOctets> seq) {
  auto next = std::make_shared<std::size_t>(0);
  return [seq = std::move(seq), next] {
    const auto i = std::min(*next, seq.size() - 1);
    ++*next;
    return seq[i];
  };
}

// The VmError a DispatcherError carries: its kind, code and client text.
inline ::testing::AssertionResult is_vm_error(const ndd::error::DispatcherError& e, ndd::error::VmError::Kind kind,
                                              std::int32_t code, const std::string& text) {
  auto vm = e.as<ndd::error::VmError>();
  if (!vm) return ::testing::AssertionFailure() << "not a VmError: " << e.debug_string();
  if (vm->kind() != kind || vm->code() != code || e.to_string() != text)
    return ::testing::AssertionFailure() << e.debug_string() << " code " << vm->code() << " text \"" << e.to_string()
                                         << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace net_test

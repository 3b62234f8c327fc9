// A freshly migrated database per test, a pool on it, and the rows a whole VM needs: its pool,
// root dataset, OS profile, status map row and NVMe-oF console port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace vm_test {

inline constexpr const char* kPoolGuid = "18446744073709551615";  // above the signed 64-bit range
inline constexpr const char* kPoolName = "z01";
inline constexpr const char* kProfileId = "6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a";

struct VmSeed {
  std::int32_t id = 1000;
  std::int32_t vdc = 1;
  std::string name = "vm";
  std::string root_dataset;  // default: a dataset of its own in the pool
  bool status_map = true;
  bool nvmf_port = true;
};

// The value of a store call; fails the calling test with the error's text when there is none.
template <class T>
T ok(ndd::Result<T, ndd::db::DbError> r) {
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (!r) return T{};
  return std::move(*r);
}

class VmStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs SQL (several statements) in a transaction of its own; throws on failure.
  void sql(const std::string& text) const { database().exec(text); }
  std::string scalar(const std::string& text) const { return database().scalar(text); }

  // The pool row (kPoolGuid, kPoolName) and the OS profile kProfileId.
  void seed_base() const;
  // A VM with everything the v4 views need.
  void create_vm(const VmSeed& seed) const;
  // A network (backend 1, type 2) with an IPv4 and an IPv6 range.
  void create_network(std::int32_t id, bool ext_managed = false) const;
  // A port of `vm_id` on `network` in `slot`, with the addresses given ("" for none).
  void create_port(std::int32_t port_id, std::int32_t vm_id, std::int32_t network, std::int32_t slot,
                   const std::string& ipv4, const std::string& ipv6 = "") const;
  void create_disk(std::int32_t vm_id, const std::string& guid, std::int32_t slot) const;

  // Runs fn(Tx&) inside pool.tx and returns its result.
  template <class F>
  auto in_tx(F fn) {
    return nivaro_test::run(pool_->tx(std::move(fn)));
  }

  const std::string& url() const { return database().url(); }
  // The database, or an exception the test reports when set-up found none.
  nivaro_test::MigratedDatabase& database() const {
    if (!db_) throw std::runtime_error("no migrated database: the set-up failed");
    return *db_;
  }
  ndd::db::PgPool& pool() { return *pool_; }

  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pool_;
};

}  // namespace vm_test

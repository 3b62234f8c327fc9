/*
 * Gives each test its own migrated database with a connection pool on it, and writes the rows the
 * tests start from. The seed helpers send plain SQL straight to the database, while the code under
 * test goes through the pool. Call seed_base() first, since VMs and disks refer to its pool and OS
 * profile, then create_vm() and create_network(), and only then the ports and disks that name
 * them.
 */
#include "fixture.hpp"

#include <fmt/format.h>

namespace vm_test {

void VmStoreTest::SetUp() {
  try {
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("db_vm");
  } catch (const std::exception& e) {
    // GTEST_FAIL also returns, leaving both members empty. GoogleTest then skips the test body but
    // still runs TearDown(), where resetting an empty member does nothing.
    GTEST_FAIL() << "no migrated database: " << e.what();
  }
  auto opened = nivaro_test::run(ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 4}));
  ASSERT_TRUE(opened) << opened.error();
  pool_.emplace(std::move(*opened));
}

void VmStoreTest::TearDown() {
  // The pool holds connections to the database that db_ owns, so it has to go first.
  pool_.reset();
  db_.reset();
}

void VmStoreTest::seed_base() const {
  // The port range includes both ends, so ten ports are added.
  sql(fmt::format(R"(
    INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
        VALUES ({0}, '{1}', 3, '10.0.0.5', 4, 1, '10.9.0.5');
    INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                               def_hv_flt_sigabort_restarts, extra_opts, state, is_cluster_shared)
        VALUES ('{2}', 'freebsd-14', 1, 2, 1, 2, 30, 5, '-profile', 'active', true);
    INSERT INTO vm.nvmf_console_port_pool (port) SELECT generate_series(4420, 4429);
  )", kPoolGuid, kPoolName, kProfileId));
}

void VmStoreTest::create_vm(const VmSeed& seed) const {
  // The default gives VM 1000 the dataset 901000. A caller may name a dataset that already exists,
  // which is why the insert tolerates a conflict.
  const std::string root = seed.root_dataset.empty() ? fmt::format("{}", 900000 + seed.id) : seed.root_dataset;
  sql(fmt::format(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '{2}/vm-{0}', {3}, 1, 0)
        ON CONFLICT DO NOTHING;
    INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                            root_dataset, boot_media, created, modified)
        VALUES ({0}, {4}, '{5}', 1, 2, '{6}', 4, 2147483648, 2, {3}, {1}, 0,
                '2023-11-14 22:13:20+00', '2023-11-14 22:13:20.26+00');
  )", seed.id, root, kPoolName, kPoolGuid, seed.vdc, seed.name, kProfileId));
  if (seed.status_map) {
    sql(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({}, 1, 100, now())", seed.id));
  }
  if (seed.nvmf_port) {
    // Port 6000 for VM 1000, which is outside the range that seed_base() adds.
    sql(fmt::format("INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({}, {})", seed.id, 5000 + seed.id));
  }
}

void VmStoreTest::create_network(std::int32_t id, bool ext_managed) const {
  sql(fmt::format(R"(
    INSERT INTO network.network_instance (id, network_type_id, backend, mtu, net_cidr, default_gw, net_cidr_v6,
                                          default_gw_v6, ext_managed_ippool)
        VALUES ({0}, 2, 1, 1500, '10.{0}.0.0/24', '10.{0}.0.1', 'fd00:{0}::/64', 'fd00:{0}::1', {1});
  )", id, ext_managed ? "true" : "false"));
}

void VmStoreTest::create_port(std::int32_t port_id, std::int32_t vm_id, std::int32_t network, std::int32_t slot,
                              const std::string& ipv4, const std::string& ipv6) const {
  // The last two MAC bytes are the low 16 bits of the port id: port 300 (0x12c) ends in 01:2c. Ids
  // that differ by 65536 would share a MAC.
  std::string text = fmt::format(R"(
    INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard)
        VALUES ({0}, {2}, '58:9c:fc:00:{4:02x}:{5:02x}', true, false);
    INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ({1}, {0}, {3});
  )", port_id, vm_id, network, slot, (port_id >> 8) & 0xff, port_id & 0xff);
  for (const auto& addr : {ipv4, ipv6}) {
    if (addr.empty()) continue;
    text += fmt::format("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ({}, '{}', {});",
                        port_id, addr, network);
  }
  sql(text);
}

void VmStoreTest::create_disk(std::int32_t vm_id, const std::string& guid, std::int32_t slot) const {
  sql(fmt::format(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize, sector_logical) VALUES ({1}, '{3}/disk-{1}', {4}, 3, 1073741824, 4096);
    INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {1}, {2});
  )", vm_id, guid, slot, kPoolName, kPoolGuid));
}

}  // namespace vm_test

// The router over a seeded database, with the services' InfluxDB settings naming a database of
// the suite's own on the local InfluxDB 1.x server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking_pool.hpp"
#include "influx/suite_database.hpp"
#include "router/router_fixture.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace methods_vm_test {

// Users: 811 unrestricted; 812 scoped to vDC 2, with a vDC 3 scope row from a role that opens
// neither view; 813 scoped without any vDC.
// VMs: 30 (vDC 2) with every row the views join, two ports and a disk; 31 (vDC 2) with nothing
// beyond its own row; 32 (vDC 3); 33 and 34 (vDC 2) for the series.
class InfluxRouterDb : public router_test::RouterViews {
 protected:
  // Builds the suite's shared state once, in an order that matters: the base fixture's database
  // first, then the rows the views read, then the InfluxDB database and the file pool, which are
  // both set on the services. Tests get these rows ready-made, so a test that changes them changes
  // them for the tests after it too.
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    // Without a database there is nothing to seed, and the InfluxDB database isn't created either.
    if (!db_) return;
    // Rows come before the rows that refer to them, such as roles before user_role and datasets
    // before vm.machine. Values are chosen to differ where a view could mix them up: VM 30 has 9
    // sigabort restarts while its profile says 5, and its modified time is 0.26 s after its
    // created time. 2023-11-14 22:13:20 UTC is 1700000000 in Unix seconds, so the status time
    // stamps lie 100 s later. VM 31 names pool 8 and boot medium 999, which this seed doesn't add.
    // Of VM 30's two ports only 301 gets an address.
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (2, 'two'), (3, 'three');
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (1101, 1), (1101, 2) ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (991, 'g'), (992, 'r'), (993, 'other'), (994, 's');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (991, 1101), (992, 1101), (993, 1102),
        (994, 1101);
      INSERT INTO management.an_user (id, name, active) VALUES (811, 'g', true), (812, 'r', true), (813, 's', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (811, 991), (812, 992), (812, 993), (813, 994);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (812, 992, 1, 2), (812, 993, 1, 3), (813, 994, 2, 813);

      INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
        VALUES (7, 'z07', 3, '10.0.0.5', 4, 1, '10.9.0.5');
      INSERT INTO storage.boot_media (id, name, src) VALUES (1005, 'installer', 'iso');
      INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                                 def_hv_flt_sigabort_restarts, state, is_cluster_shared)
        VALUES ('00000000-0000-4000-8000-0000000000a1', 'with faults', 1, 2, 1, 2, 30, 5, 'active', true),
               ('00000000-0000-4000-8000-0000000000a2', 'plain', 1, 3, 1, 2, NULL, NULL, 'active', true);
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES (900030, 'z07/vm-30', 7, 1, 0),
        (900032, 'z07/vm-32', 7, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, created, modified, hv_flt_sigabort_restarts) VALUES
        (30, 2, 'thirty', 3, 2, '00000000-0000-4000-8000-0000000000a1', 4, 2147483648, 2, 7, 900030, 1005,
         '2023-11-14 22:13:20+00', '2023-11-14 22:13:20.26+00', 9),
        (32, 3, 'thirty-two', 3, 2, '00000000-0000-4000-8000-0000000000a2', 3, 1073741824, 1, 7, 900032, 0,
         '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00', NULL);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, boot_media,
                              created, modified) VALUES
        (31, 2, 'thirty-one', 1, 2, 1024, 1, 8, 999, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00'),
        (33, 2, 'thirty-three', 1, 2, 1024, 1, 7, 0, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00'),
        (34, 2, 'thirty-four', 1, 2, 1024, 1, 7, 0, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES (30, 3, 100, to_timestamp(1700000100)),
        (32, 3, 100, to_timestamp(1700000100));
      INSERT INTO vm.nvmf_console_port_pool (port) SELECT generate_series(4420, 4429);
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES (30, 5030), (32, 5032);

      INSERT INTO network.network_instance (id, network_type_id, backend, mtu, net_cidr, default_gw, net_cidr_v6,
                                            default_gw_v6, ext_managed_ippool)
        VALUES (12, 2, 1, 1500, '10.12.0.0/24', '10.12.0.1', 'fd00:12::/64', 'fd00:12::1', false);
      INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard)
        VALUES (301, 12, '58:9c:fc:00:01:2d', true, false), (302, 12, '58:9c:fc:00:01:2e', true, false);
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES (30, 301, 5), (30, 302, 6);
      INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (301, '10.12.0.9', 12);
      INSERT INTO storage.dataset (guid, name, pool, type, volsize, sector_logical)
        VALUES (555, 'z07/disk-555', 7, 3, 1073741824, 4096);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (30, 555, 10);
    )");

    // The services' configuration is handed over so that the code under test and the tests' own
    // writes meet in the same database.
    influx_.create("nivaro_vm_views", services().config);
    // Set on the shared services, so it holds for the whole suite and not for one test.
    services().blocking.files = ndd::core::runtime::make_blocking_pool(2);
  }
  // Undoes the set-up in reverse: the InfluxDB database goes while the base fixture still stands.
  // It also runs when the set-up returned early, so drop() can be reached without a create()
  // before it.
  static void TearDownTestSuite() {
    influx_.drop();
    RouterDb::TearDownTestSuite();
  }
  // A fatal failure in SetUp keeps the test body from running, so an InfluxDB server that can't be
  // used is reported once per test with its reason, not as a series of wrong answers.
  void SetUp() override {
    RouterDb::SetUp();
    ASSERT_TRUE(influx_.ready()) << influx_.failure();
  }

  // Points in line protocol into the suite's database; time stamps in seconds when given.
  static void write(const std::string& lines, std::optional<std::string> precision = std::nullopt) {
    influx_.write(lines, std::move(precision));
  }

  // Static, because the suite-wide set-up and tear-down use it without a fixture object, and
  // inline, so that this header can be included in several sources. Points stay between tests,
  // since SetUp only checks that the database is ready; tests need series or VMs of their own to
  // keep apart.
  static inline influx_test::SuiteDatabase influx_;
};

}  // namespace methods_vm_test

#include "db/entities/vm/console.hpp"

#include <string_view>
#include <vector>

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

constexpr std::string_view kLockConsoleLif = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";

// One key for the whole NVMe-oF console port pool: allocations on different addresses would
// otherwise pick the same free port.
constexpr std::string_view kLockNvmfConsolePool =
    "SELECT pg_advisory_xact_lock(hashtextextended('vm.nvmf_console_port_pool', 0))";

constexpr std::string_view kAllocateConsolePorts = R"sql(WITH next_lif_port AS (
    SELECT pp.lif AS pp_lif, pp.port AS pp_port
    FROM vm.console_lif_port pp
    LEFT OUTER JOIN vm.console_port cp ON cp.lif = pp.lif AND cp.port = pp.port
    WHERE cp.port IS NULL AND pp.lif = $1::inet
    ORDER BY pp_port LIMIT 2
),
next_nvmf_console_port AS (
    SELECT ncpp.port AS next_port, ncp.port
    FROM vm.nvmf_console_port_pool ncpp
    LEFT OUTER JOIN vm.nvmf_console_port ncp ON ncpp.port = ncp.port
    LEFT OUTER JOIN vm.machine m ON m.id = ncp.vm_id AND m.vnc_host = $2::inet
    WHERE ncp.port IS NULL LIMIT 1
),
nvmf_console_port_ins AS (
    INSERT INTO vm.nvmf_console_port SELECT $3, next_port FROM next_nvmf_console_port
)
INSERT INTO vm.console_port
    SELECT $4, pp_lif, pp_port, row_number() OVER ()
    FROM next_lif_port
RETURNING port)sql";

constexpr std::string_view kNvmfConsolePortOfVm = "SELECT port FROM vm.nvmf_console_port WHERE vm_id = $1";

Result<std::pair<std::int32_t, std::int32_t>, DbError> allocate_console_port(Tx& tx, const std::string& lif,
                                                                             VmId vm_id) {
  if (auto r = tx.query(kLockConsoleLif, lif); !r) return unexpected(r.error());
  if (auto r = tx.query(kLockNvmfConsolePool); !r) return unexpected(r.error());
  return decoding([&]() -> Result<std::pair<std::int32_t, std::int32_t>, DbError> {
    auto rows = tx.query(kAllocateConsolePorts, lif, lif, vm_id, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<std::int32_t> ports;
    for (const Row& r : *rows) ports.push_back(r.get<std::int32_t>("port"));
    if (ports.size() != 2) {
      return unexpected(DbError::custom(fmt::format("Console ports fetch returned {} rows instead of 2", ports.size())));
    }
    // Without its NVMe-oF console port the VM would vanish from both VM views.
    auto nvmf = tx.query(kNvmfConsolePortOfVm, vm_id);
    if (!nvmf) return unexpected(nvmf.error());
    if (nvmf->empty()) {
      return unexpected(DbError::custom("NVMe-oF console port fetch returned 0 rows instead of 1"));
    }
    return std::make_pair(ports[0], ports[1]);
  });
}

constexpr std::string_view kSetVmConsolePorts =
    "UPDATE vm.machine SET vnc_host = $1::inet, vnc_port = $2, txt_console_port = $3 WHERE id = $4";

Result<void, DbError> set_vm_console_ports(Tx& tx, VmId vm_id, const std::string& lif, std::int32_t first_port,
                                           std::int32_t second_port) {
  if (auto r = tx.execute(kSetVmConsolePorts, lif, first_port, second_port, vm_id); !r) return unexpected(r.error());
  return {};
}

constexpr std::string_view kReleaseVmConsolePorts = R"sql(WITH console_ports2delete AS (
    DELETE FROM vm.console_port WHERE vm_id = $1
)
DELETE FROM vm.nvmf_console_port WHERE vm_id = $2)sql";

Result<void, DbError> release_vm_console_ports(Tx& tx, VmId vm_id) {
  if (auto r = tx.execute(kReleaseVmConsolePorts, vm_id, vm_id); !r) return unexpected(r.error());
  return {};
}

}  // namespace ndd::db::entities::vm

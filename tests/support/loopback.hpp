// Whether a service process started with a given environment reaches only this machine: the test
// launchers ask before they start the dispatcher, so that no suite or benchmark dials a cluster
// manager, broker, database, InfluxDB or mail server elsewhere.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace nivaro_test {

// What the dispatcher, started in `cwd` with `env`, would dial away from this machine: the first
// of CLUSTER_MANAGEMENT_IP (unset: its built-in 172.17.127.1), AMQP_HOST, AMQP_MGMT_API_URL's
// host (when set), INFLUX_URL's host, SMTP_HOST, and the hosts of DATABASE_URL and SECURITY_DATABASE_URL that is not a loopback
// address, read as the service reads them (the nearest .env fills in what `env` leaves unset).
// Nothing when every one stays on this machine. A value the service would not dial (an empty
// SMTP_HOST, a database URL that is unset or names a local socket) passes.
std::optional<std::string> foreign_endpoint(const std::map<std::string, std::string>& env,
                                            const std::filesystem::path& cwd);

}  // namespace nivaro_test

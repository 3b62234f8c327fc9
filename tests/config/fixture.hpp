// A clean configuration environment: every variable unset except the required ones, the working
// directory in a scratch directory with no .env above it, and an empty .env overlay.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "config/config.hpp"
#include "config/env.hpp"
#include "env_guard.hpp"

namespace config_test {

inline constexpr auto kAllVars = std::to_array<const char*>({
    "AMQP_HOST", "AMQP_PORT", "AMQP_HEARTBEAT", "AMQP_CONNECTION_TIMEOUT", "AMQP_RETRY_DELAY",
    "AMQP_POOL_SIZE", "AMQP_PREFETCH_COUNT", "AMQP_MGMT_DISPATCHER_USER", "AMQP_MGMT_DISPATCHER_PASS",
    "AMQP_MGMT2VI_USER", "AMQP_MGMT2VI_PASS", "AMQP_MGMT2NODESIDE_USER", "AMQP_MGMT2NODESIDE_PASS",
    "AMQP_MGMT2STORAGE_USER", "AMQP_MGMT2STORAGE_PASS", "AMQP_MGMT2NET_USER", "AMQP_MGMT2NET_PASS",
    "AMQP_MGMT2EDGE_USER", "AMQP_MGMT2EDGE_PASS", "AMQP_MGMT2NDMP_USER", "AMQP_MGMT2NDMP_PASS",
    "AMQP_MGMT2SAN_USER", "AMQP_MGMT2SAN_PASS", "AMQP_MGMT2IMGDISTR_USER", "AMQP_MGMT2IMGDISTR_PASS",
    "DATABASE_URL", "SECURITY_DATABASE_URL", "POSTGRES_MAX_CONNECTIONS", "POSTGRES_MIN_CONNECTIONS",
    "POSTGRES_CONNECT_TIMEOUT", "POSTGRES_IDLE_TIMEOUT", "SQLITE_DATABASE_URL", "SQLITE_MAX_CONNECTIONS",
    "SQLITE_BUSY_TIMEOUT", "SKIP_POSTGRES_MIGRATIONS", "SKIP_SQLITE_MIGRATIONS", "POSTGRES_MIGRATIONS_DIR",
    "SQLITE_MIGRATIONS_DIR", "INFLUX_URL", "INFLUX_USER", "INFLUX_PASSWORD", "INFLUX_DATABASE",
    "INFLUX_TIMEOUT", "OS_LIBRARY_SYNC_TIMEOUT", "IMAGE_IMPORT_STATUS_POLL_SECS",
    "IMAGE_IMPORT_MIN_BANDWIDTH_MBIT", "IMAGE_IMPORT_TIMEOUT_MARGIN_SECS", "IMAGE_IMPORT_MAX_REDISPATCH",
    "SECURITY_INTENT_WRITE_TIMEOUT_SECS", "CLUSTER_MANAGEMENT_IP", "CLUSTER_MANAGEMENT_PORT",
    "ZMQ_RECEIVE_TIMEOUT", "ZMQ_SEND_TIMEOUT", "CLUSTER_ID", "CLUSTER_NODE_QUANTITY", "CLUSTER_NODE_BASE",
    "VLAN_ID_MIN", "VLAN_ID_MAX", "AMQP_QUEUE_PREFIX", "BASE_URL", "AMQP_EDGE_CTRL_PWD", "AMQP_MGMT_API_URL", "AMQP_MGMT_API_USER",
    "AMQP_MGMT_API_PASS", "KMS_HOST",
    "STOR_REFEEDER_ENABLED", "STOR_REFEEDER_INTERVAL_SECS", "STATUS_MAP_DIR", "ASYNC_REQUEST_TIMEOUT_SECS",
    "ASYNC_PROGRESS_GRACE_SECS", "ASYNC_STORE_GRACE_SECS", "VM_LIVENESS_PROBE_TIMEOUT_SECS",
    "VM_LIVENESS_PROBE_ENABLED", "POOL_STOP_VM_DRAIN_ENABLED", "TSC_FREQ", "LM_PORT_MIN", "LM_PORT_MAX",
    "LM_DEFAULT_TIMEOUT_SEC", "LM_DEFAULT_SWITCHOVER_MS", "DISPATCHER_INSTANCE", "REQUEST_DEADLINE_SECS", "REQUEST_MAX_BYTES", "SMTP_HOST", "SMTP_PORT",
    "SMTP_TIMEOUT", "SMTP_SEND_FROM"});

// The 17 required variables, in reading order, with the values the fixture gives them.
inline constexpr std::array<std::pair<const char*, const char*>, 17> kRequired = {{
    {"AMQP_MGMT_DISPATCHER_USER", "disp"}, {"AMQP_MGMT_DISPATCHER_PASS", "disp-pw"},
    {"AMQP_MGMT2VI_USER", "vi"}, {"AMQP_MGMT2VI_PASS", "vi-pw"},
    {"AMQP_MGMT2STORAGE_USER", "stor"}, {"AMQP_MGMT2STORAGE_PASS", "stor-pw"},
    {"AMQP_MGMT2NET_USER", "net"}, {"AMQP_MGMT2NET_PASS", "net-pw"},
    {"AMQP_MGMT2EDGE_USER", "edge"}, {"AMQP_MGMT2EDGE_PASS", "edge-pw"},
    {"AMQP_MGMT2IMGDISTR_USER", "img"}, {"AMQP_MGMT2IMGDISTR_PASS", "img-pw"},
    {"DATABASE_URL", "postgres://app:db-pw@db.local/cluster"},
    {"INFLUX_USER", "influx"}, {"INFLUX_PASSWORD", "influx-pw"},
    {"CLUSTER_NODE_QUANTITY", "3"}, {"CLUSTER_NODE_BASE", "1"},
}};

// The record a load gives for the fixture's environment.
inline ndd::config::Config expected_base() {
  ndd::config::Config c;
  c.amqp_mgmt_dispatcher_user = "disp";
  c.amqp_mgmt_dispatcher_pass = "disp-pw";
  c.amqp_mgmt2vi_user = "vi";
  c.amqp_mgmt2vi_pass = "vi-pw";
  c.amqp_mgmt2storage_user = "stor";
  c.amqp_mgmt2storage_pass = "stor-pw";
  c.amqp_mgmt2net_user = "net";
  c.amqp_mgmt2net_pass = "net-pw";
  c.amqp_mgmt2edge_user = "edge";
  c.amqp_mgmt2edge_pass = "edge-pw";
  c.amqp_mgmt2imgdistr_user = "img";
  c.amqp_mgmt2imgdistr_pass = "img-pw";
  c.database_url = "postgres://app:db-pw@db.local/cluster";
  c.influx_user = "influx";
  c.influx_password = "influx-pw";
  c.cluster_node_quantity = 3;
  c.cluster_node_base = 1;
  return c;
}

class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kAllVars) env_.unset(name);
    for (const auto& [name, value] : kRequired) env_.set(name, value);
    cwd_ = std::make_unique<ScopedCwd>(dir_.path());
    ndd::config::detail::reset_dotenv_overlay();
  }
  void TearDown() override {
    ndd::config::detail::reset_dotenv_overlay();
    cwd_.reset();
  }

  ScopedEnv env_;
  ScratchDir dir_;
  std::unique_ptr<ScopedCwd> cwd_;
};

}  // namespace config_test

// The starting rows a freshly migrated cluster database must hold: every method is reachable through
// a privilege, the administrator holds them all unrestricted, the security settings row exists, and
// no built-in account can log in before someone sets its password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "support/migrated_db.hpp"

namespace {

// Every wire method the dispatcher answers that goes through the access-rights gate.
const std::vector<std::string> kMethods = {
    "vm-check-configuration", "vm-profiles", "vms-clone", "vms-create", "vm-change-vdc", "vm-set", "vm-unlock",
    "vms-remove", "vms-balloon", "vms-cpu-priority", "vms-restart", "vms-resume", "vms-resume-pool", "vms-start",
    "vms-stop", "vms-suspend", "vms-suspend-pool", "vms-vcpu-class", "vm-migrate", "vm-migrate-status",
    "vm-migration", "vm-disk-set-label", "vm-ratelimit-disk", "vm-ratelimit-nic", "vm-remove-disk", "vm-remove-nic",
    "vms-add-disk", "vms-add-nic", "vms-disk-resize", "vm-backup-restore", "vm-backup-send", "vm-import-area-list",
    "vm-import-area-process", "vm-snapshot-list", "vms-rollback", "vms-snapshot", "vms-snapshot-remove",
    "golden-images-list", "vm-boot_media-list", "vm-console", "vm-get", "vm-history", "vm-inventory", "vm-list",
    "vm-perfdata", "vm-statuses", "vdc-assign-network", "vdc-create", "vdc-deassign-network", "vdc-delete",
    "vdc-list", "vdc-network-addr-limit", "vdc-networks", "vdc-roles", "vdc-set", "vdc-create-volume",
    "vdc-list-volumes", "vdc-storage-enable", "vdc-storage-get", "vdc-storage-iscsi-configure",
    "vdc-storage-iscsi-get", "vdc-storage-list", "vdc-volume-delete", "vdc-volume-get", "vdc-volume-map",
    "vdc-volume-unmap", "cluster-list-volumes", "cluster-storage-overview", "iscsi-auth-group-create",
    "iscsi-auth-group-delete", "iscsi-auth-group-get", "iscsi-auth-group-list", "iscsi-auth-group-set",
    "iscsi-initiator-group-create", "iscsi-initiator-group-delete", "iscsi-initiator-group-get",
    "iscsi-initiator-group-list", "iscsi-initiator-group-set", "iscsi-portal-group-create",
    "iscsi-portal-group-delete", "iscsi-portal-group-get", "iscsi-portal-group-list", "iscsi-target-set-auth",
    "net-ippool-add", "net-ippool-delete", "net-ippool-free", "net-ippool-show", "net-ippool-usage", "net-list",
    "net-set", "nets-create", "nets-delete", "edge-add-fw-rule", "edge-add-nat-rule", "edge-add-nic", "edge-create",
    "edge-deploy-rules", "edge-get", "edge-get-pfloggs", "edge-list", "edge-list-rules", "edge-ratelimit",
    "edge-remove", "edge-remove-fw-rule", "edge-remove-nat-rule", "edge-remove-nic", "edge-restart", "edge-start",
    "edge-stop", "host-inventory", "node-config-get", "node-config-map", "node-config-set", "node-cpu-cores",
    "node-hw-list", "node-inventory", "node-list", "node-perfdata", "node-software", "node-software-inventory",
    "pd-info", "pd-led", "pd-list", "pd-pools-status", "pd-replace", "pd-spare", "pd-status-map", "pd-unspare",
    "pd-unuse", "pd-use", "portgroup-list", "backup-dataset-create", "backup-dataset-receive",
    "backup-dataset-remove", "backup-dataset-send", "backup-snapshot-remove", "cluster-node-disable",
    "cluster-node-enable", "cluster-overview", "cluster-service-disable", "cluster-service-enable",
    "cluster-service-start", "cluster-service-stop", "cluster-totals", "filesystems-get", "filesystems-set",
    "get-statusmap", "pool-map", "pool-map-by-guid", "pools-get", "pools-list", "snapshot-list", "task",
    "golden-image-clones", "golden-image-remove", "os-image-import", "os-library-list", "os-library-set",
    "os-library-sync", "user-create", "user-delete", "user-get", "user-list", "user-params-get", "user-params-set",
    "user-remote-add", "user-remote-delete", "user-remote-list", "user-set-password", "user-unlock",
    "user-vhost-add", "user-vhost-delete", "user-vhost-list", "privilege-categories", "privilege-list",
    "privilege-scopes", "role-create", "role-delete", "role-get", "role-list", "role-privilege-list",
    "role-scopes", "role-set", "user-role", "user-role-assign", "user-role-deassign", "user-roles",
    "user-roles-map", "user-roles-v2", "auth-logout", "auth-security-settings-get", "auth-security-settings-set",
    "security-event-acknowledge", "security-event-archive-export", "security-event-archive-list",
    "security-event-archive-settings-get", "security-event-archive-settings-set", "security-event-critical-count",
    "security-event-export", "security-event-get", "security-event-list", "security-event-log-status",
    "security-event-log-verify", "security-event-notify-settings-get", "security-event-notify-settings-set",
    "security-event-types", "security-verification-statuses"};

// All tests share one database, opened once for the suite, so a test that changed the seeded rows
// would change what the others see. Every test checks what the migrations left behind and adds no
// rows of its own.
class SeedTest : public ::testing::Test {
 protected:
  // A copy of the migrated template: the rows exactly as the migrations left them.
  static void SetUpTestSuite() { db_ = nivaro_test::MigratedDatabase::open("migseed"); }
  // Lets go of the database when the suite ends instead of at static destruction. The guard is
  // needed because after a failed open db_ holds an error and no value to reset.
  static void TearDownTestSuite() {
    if (db_) db_->reset();
  }
  // An open that failed in SetUpTestSuite is reported here, so each test shows the stored error
  // and its body does not run on a missing database.
  void SetUp() override { ASSERT_TRUE(db_) << db_.error(); }

  // Opens a new connection for each call. The returned result keeps its own data, so its rows can
  // still be read after the connection has closed.
  static pqxx::result query(const std::string& sql) {
    pqxx::connection c(db_.value()->url());
    pqxx::nontransaction n(c);
    return n.exec(sql);
  }
  // Values come back as text, which is why the tests compare with strings such as "0" and "207".
  static std::string scalar(const std::string& sql) { return db_.value()->scalar(sql); }

  // Static because SetUpTestSuite runs before any fixture object exists, and inline so that it can
  // be defined inside the class.
  static inline nivaro_test::MigratedDatabase::Opened db_;
};

TEST_F(SeedTest, EveryMethodExistsAndNeedsAPrivilege) {
  // Adding a method means changing kMethods and both counts. As long as the names are distinct,
  // equal counts together with the lookup below leave no room in the table for a method the list
  // lacks.
  ASSERT_EQ(kMethods.size(), 207u);
  EXPECT_EQ(scalar("SELECT count(*) FROM management.method"), "207");
  std::string values;
  // Builds the VALUES rows: the first name gives ('vm-check-configuration') and each later one
  // adds , ('vm-profiles') and so on. The names are spliced in unescaped, so none may contain a
  // single quote.
  for (const auto& name : kMethods) values += (values.empty() ? "('" : ", ('") + name + "')";
  // One query catches three gaps: a method without a row, a method without a privilege link, and a
  // link whose privilege does not exist. The inner joins drop a broken chain, so its name ends up
  // in the result.
  auto missing = query("SELECT v.name FROM (VALUES " + values + ") AS v (name) WHERE NOT EXISTS ("
                       "SELECT 1 FROM management.method m JOIN management.method_privilege mp ON mp.method_id = m.id "
                       "JOIN management.privilege p ON p.id = mp.privilege_id WHERE m.name = v.name)");
  // ADD_FAILURE does not end the test, so a single run names every method that lacks a privilege.
  for (const auto& row : missing) ADD_FAILURE() << "no privilege grants " << row[0].c_str();
  // A privilege nobody can be given, or a link to a missing privilege, would lock a method away.
  EXPECT_EQ(scalar("SELECT count(*) FROM management.privilege p WHERE NOT EXISTS "
                   "(SELECT 1 FROM management.privilege_category pc WHERE pc.privilege_id = p.id)"),
            "0");
}

TEST_F(SeedTest, TheAdministratorIsGrantedEveryMethodUnrestricted) {
  // This starts from the privileges and the next check from the methods, and neither replaces the
  // other. A privilege tied to no method shows up only here, while a missing link between user 1
  // and its role shows up only there.
  EXPECT_EQ(scalar("SELECT count(*) FROM management.privilege p WHERE NOT EXISTS "
                   "(SELECT 1 FROM management.role_privilege rp WHERE rp.role_id = 1 AND rp.privilege_id = p.id)"),
            "0");
  // The grant as the gate reads it: method -> privilege -> role -> user 1.
  EXPECT_EQ(scalar("SELECT count(*) FROM management.method m WHERE NOT EXISTS ("
                   "SELECT 1 FROM management.method_privilege mp "
                   "JOIN management.role_privilege rp ON rp.privilege_id = mp.privilege_id "
                   "JOIN management.user_role ur ON ur.role_id = rp.role_id "
                   "WHERE mp.method_id = m.id AND ur.user_id = 1)"),
            "0");
  // Unrestricted means that no scope rows exist, neither for user 1 nor, in the next check, for
  // role 1. One row in either table fails the test.
  EXPECT_EQ(scalar("SELECT count(*) FROM management.user_role_scope WHERE user_id = 1"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM management.role_scopes WHERE role_id = 1"), "0");
  // The cast matters: PostgreSQL sends a plain boolean as "t", but its text form is "true".
  EXPECT_EQ(scalar("SELECT active::text FROM management.an_user WHERE id = 1"), "true");
}

TEST_F(SeedTest, SecuritySettingsHaveTheirSingleRow) {
  EXPECT_EQ(scalar("SELECT count(*) FROM management.auth_security_settings"), "1");
  // The query has no ORDER BY or LIMIT because the check above expects just one row. Together they
  // pin both the number of rows and the id.
  EXPECT_EQ(scalar("SELECT id FROM management.auth_security_settings"), "1");
}

TEST_F(SeedTest, BuiltInAccountsHaveNoUsablePassword) {
  // Guards the next check against passing for nothing: without any built-in accounts its count
  // would be 0 as well. Ids below 10 are treated as built-in throughout this test.
  EXPECT_NE(scalar("SELECT count(*) FROM management.an_user WHERE id < 10"), "0");
  // Any stored credential of a built-in account must be something no hash check can accept.
  EXPECT_EQ(scalar("SELECT count(*) FROM auth_creds.asswords a JOIN management.an_user u ON u.id = a.user_id "
                   "WHERE u.id < 10 AND a.assword LIKE '$2%'"),
            "0");
  // Account 1 starts out flagged to change its password, on top of having no stored credential of
  // the kind ruled out above.
  EXPECT_EQ(scalar("SELECT must_change_password::text FROM management.an_user WHERE id = 1"), "true");
  // Later accounts get ids of their own, never a built-in one.
  EXPECT_GE(std::stoll(scalar("SELECT nextval('management.an_user_id_seq')")), 10);
}

}  // namespace

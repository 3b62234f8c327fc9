#include "support/migrated_db.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace nivaro_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "nivaro_tpl_";
constexpr const char* kAdminVariable = "NIVARO_TEST_PG_ADMIN_URL";

std::string database_url(const std::string& admin_url, const std::string& name) {
  return admin_url.substr(0, admin_url.rfind('/') + 1) + name;
}

std::string marker_head(const std::string& key) { return fmt::format("nivaro test template {} complete", key); }

// The complete marker's time of completion, or nothing when `comment` is no complete marker.
std::optional<std::int64_t> completed_at(const std::string& comment) {
  static const std::string kHead = "nivaro test template ";
  if (!comment.starts_with(kHead)) return std::nullopt;
  const auto at = comment.find(" complete ");
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stoll(comment.substr(at + 10));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool complete_on(pqxx::transaction_base& tx, const std::string& name) {
  auto r = tx.exec_params("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = $1", name);
  if (r.empty() || r[0][0].is_null()) return false;
  const std::string comment = r[0][0].c_str();
  const std::string key = name.substr(std::string_view(kPrefix).size());
  return comment.starts_with(marker_head(key) + " ") && completed_at(comment).has_value();
}

void drop_template(const std::string& admin_url, const std::string& name) {
  {
    pqxx::connection c(admin_url);
    pqxx::nontransaction tx(c);
    auto exists = tx.exec_params("SELECT datistemplate FROM pg_database WHERE datname = $1", name);
    if (exists.empty()) return;
    // A template cannot be dropped; a copy in progress keeps its share lock on it until done.
    if (exists[0][0].as<bool>()) tx.exec("ALTER DATABASE " + tx.quote_name(name) + " IS_TEMPLATE false");
  }
  drop_database(admin_url, name);
}

// Ends our sessions left on a database nobody may use any more and waits until they are gone:
// CREATE DATABASE ... TEMPLATE refuses a source with other sessions. An autovacuum worker is not
// ours to end (nor need it be: the copy stops it).
void clear_sessions(pqxx::transaction_base& tx, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto r = tx.exec_params(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = $1 "
        "AND backend_type = 'client backend' AND usename = current_user AND pid <> pg_backend_pid()",
        name);
    if (r[0][0].as<std::int64_t>() == 0) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("sessions on template " + name + " did not end");
    }
    std::this_thread::sleep_for(50ms);
  }
}

void sweep(pqxx::transaction_base& tx, const std::string& admin_url, const std::string& keep_name,
           std::chrono::seconds keep) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto r = tx.exec_params(
      "SELECT datname, coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database "
      "WHERE left(datname, $1) = $2 AND datname <> $3",
      static_cast<int>(std::string_view(kPrefix).size()), std::string(kPrefix), keep_name);
  for (const auto& row : r) {
    const std::string name = row[0].c_str();
    const auto done = completed_at(row[1].c_str());
    // Nobody builds while we hold the lock: an incomplete template is a crashed build's leftover.
    if (!done || now - *done > keep.count()) {
      try {
        drop_template(admin_url, name);
      } catch (const std::exception&) {
        // Another checkout's run may be dropping it too; a leftover costs only disk.
      }
    }
  }
}

// Holds the template lock for its lifetime on a connection of its own.
class TemplateLock {
 public:
  explicit TemplateLock(const std::string& admin_url) : conn_(admin_url), tx_(conn_) {
    // A build takes seconds; a wait this long means a stuck holder.
    tx_.exec("SET lock_timeout = '600s'");
    tx_.exec(fmt::format("SELECT pg_advisory_lock({})", templates::kLockKey));
  }
  ~TemplateLock() {
    try {
      tx_.exec(fmt::format("SELECT pg_advisory_unlock({})", templates::kLockKey));
    } catch (const std::exception&) {
      // Closing the connection releases the lock as well.
    }
  }
  pqxx::nontransaction& tx() { return tx_; }

 private:
  pqxx::connection conn_;
  pqxx::nontransaction tx_;
};

void hash_file(EVP_MD_CTX* ctx, const std::string& label, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  const std::string head = fmt::format("{}\n{}\n", label, content.size());
  EVP_DigestUpdate(ctx, head.data(), head.size());
  EVP_DigestUpdate(ctx, content.data(), content.size());
}

// Runs the build's PostgreSQL migrations into the database at `url`.
void migrate_into(const std::string& url) {
  ScopedEnv env;
  if (nivaro_test::env_or_empty("POSTGRES_MIGRATIONS_DIR") != NIVARO_PG_MIGRATIONS_DIR) {
    env.set("POSTGRES_MIGRATIONS_DIR", NIVARO_PG_MIGRATIONS_DIR);
  }
  ndd::db::PgPoolSettings settings;
  settings.url = url;
  settings.max_connections = 2;
  auto pool = run(ndd::db::open_pg_pool(settings));
  if (!pool) throw std::runtime_error("cannot open the template being built: " + pool.error());
  auto migrated = run(ndd::init::migrate::run_migrations(*pool, "PostgreSQL",
                                                         ndd::init::migrate::PostgresMigrator::migrations(), false));
  if (!migrated) throw std::runtime_error("migrating the template failed: " + migrated.error().to_string());
}

std::string require_admin_url() {
  std::string url = env_or_empty(kAdminVariable);
  if (url.empty()) throw std::runtime_error(std::string(kAdminVariable) + " is not set; run the suite via scripts/test");
  return url;
}

// The migrated template of this process, built or found once; forgotten when a copy finds it gone.
struct ProcessTemplate {
  std::mutex mutex;
  std::string name;
};

ProcessTemplate& process_template() {
  static ProcessTemplate t;
  return t;
}

std::string current_template(const std::string& admin_url) {
  auto& t = process_template();
  std::lock_guard lock(t.mutex);
  if (t.name.empty()) t.name = templates::ensure(admin_url, templates::Recipe{migrations_key(), migrate_into});
  return t.name;
}

void forget_template(const std::string& name) {
  auto& t = process_template();
  std::lock_guard lock(t.mutex);
  if (t.name == name) t.name.clear();
}

}  // namespace

std::string migrations_key() {
  static const std::string key = [] {
    const fs::path root = NIVARO_SOURCE_DIR;
    std::vector<std::pair<std::string, fs::path>> files;
    for (const char* dir : {"migration/postgres_db", "src/init/migrate"}) {
      for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
        if (e.is_regular_file()) files.emplace_back(fs::relative(e.path(), root).generic_string(), e.path());
      }
    }
    std::sort(files.begin(), files.end());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (const auto& [label, path] : files) hash_file(ctx, label, path);
    for (const auto& step : ndd::init::migrate::PostgresMigrator::migrations()) {
      const std::string line = fmt::format("step {}\n", step->name());
      EVP_DigestUpdate(ctx, line.data(), line.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < 8 && i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  }();
  return key;
}

namespace templates {

std::string template_name(const std::string& key) { return kPrefix + key; }

bool is_complete(const std::string& admin_url, const std::string& template_name) {
  pqxx::connection c(admin_url);
  pqxx::nontransaction tx(c);
  return complete_on(tx, template_name);
}

std::string ensure(const std::string& admin_url, const Recipe& recipe, std::chrono::seconds keep) {
  const std::string name = template_name(recipe.key);
  if (is_complete(admin_url, name)) return name;

  TemplateLock lock(admin_url);
  auto& tx = lock.tx();
  // Another process may have finished it while we waited for the lock.
  if (complete_on(tx, name)) return name;
  drop_template(admin_url, name);
  tx.exec("CREATE DATABASE " + tx.quote_name(name));
  try {
    recipe.build(database_url(admin_url, name));
    // Nobody connects to a template: a session on it would make every copy fail.
    tx.exec("ALTER DATABASE " + tx.quote_name(name) + " WITH ALLOW_CONNECTIONS false IS_TEMPLATE true");
    clear_sessions(tx, name);
  } catch (...) {
    try {
      drop_template(admin_url, name);
    } catch (const std::exception&) {
      // The next build drops the leftover.
    }
    throw;
  }
  // The marker goes last: before it, no one uses the database.
  tx.exec("COMMENT ON DATABASE " + tx.quote_name(name) + " IS " +
          tx.quote(fmt::format("{} {}", marker_head(recipe.key), static_cast<std::int64_t>(std::time(nullptr)))));
  sweep(tx, admin_url, name, keep);
  return name;
}

void copy(const std::string& admin_url, const std::string& name, const std::string& template_name) {
  pqxx::connection c(admin_url);
  pqxx::nontransaction tx(c);
  // FILE_COPY copies the files and checkpoints; the default (WAL_LOG) writes every page of the
  // template to the WAL, several times slower for a template this small.
  const std::string sql = "CREATE DATABASE " + tx.quote_name(name) + " TEMPLATE " + tx.quote_name(template_name) +
                          " STRATEGY FILE_COPY";
  // The server itself waits up to 5 s for the template's sessions to end before it refuses.
  for (int attempt = 1;; ++attempt) {
    try {
      tx.exec(sql);
      return;
    } catch (const pqxx::sql_error& e) {
      // 55006 object_in_use: "source database ... is being accessed by other users"
      if (e.sqlstate() != "55006" || attempt == 6) throw;
    }
    std::this_thread::sleep_for(100ms);
  }
}

void drop(const std::string& admin_url, const std::string& template_name) { drop_template(admin_url, template_name); }

}  // namespace templates

MigratedDatabase::MigratedDatabase(const std::string& prefix)
    : admin_url_(require_admin_url()), name_(unique_name(prefix)), url_(database_url(admin_url_, name_)) {
  // A template of another key may be swept between our check and our copy: build it again.
  for (int attempt = 1;; ++attempt) {
    template_ = current_template(admin_url_);
    try {
      templates::copy(admin_url_, name_, template_);
      return;
    } catch (const pqxx::sql_error& e) {
      // 3D000 invalid_catalog_name: "template database ... does not exist"
      if (e.sqlstate() != "3D000" || attempt == 3) {
        throw std::runtime_error(fmt::format("CREATE DATABASE {} TEMPLATE {} failed: {}", name_, template_, e.what()));
      }
      forget_template(template_);
    }
  }
}

MigratedDatabase::~MigratedDatabase() {
  try {
    drop_database(admin_url_, name_);
  } catch (const std::exception& e) {
    // A leftover test database is harmless, but say so.
    std::fprintf(stderr, "could not drop test database %s: %s\n", name_.c_str(), e.what());
  }
}

MigratedDatabase::Opened MigratedDatabase::open(const std::string& prefix) {
  try {
    return std::make_unique<MigratedDatabase>(prefix);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void MigratedDatabase::exec(const std::string& sql) const {
  pqxx::connection c(url_);
  pqxx::work tx(c);
  tx.exec(sql);
  tx.commit();
}

std::string MigratedDatabase::scalar(const std::string& sql) const {
  pqxx::connection c(url_);
  pqxx::nontransaction tx(c);
  auto r = tx.exec(sql);
  return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
}

}  // namespace nivaro_test

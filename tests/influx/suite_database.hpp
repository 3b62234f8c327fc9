// A database of a suite's own on the local InfluxDB 1.x server (INFLUX_URL, INFLUX_USER,
// INFLUX_PASSWORD): created once for the suite, named in the configuration the code under test
// reads, written to by the test, dropped at the end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "db/influx/client.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace influx_test {

class SuiteDatabase {
 public:
  // Creates "<prefix>_<pid>_<hex>" and names it in `cfg` (with the server and its login); see
  // failure() for why it could not.
  void create(const std::string& prefix, ndd::config::Config& cfg) {
    failure_.clear();
    url_ = nivaro_test::env_or_empty("INFLUX_URL");
    if (url_.empty()) {
      failure_ = "INFLUX_URL is not set; run the suite via scripts/test";
      return;
    }
    database_ = nivaro_test::unique_name(prefix);
    auto created =
        nivaro_test::run(client(nivaro_test::env_or_empty("INFLUX_DATABASE"))
                             .query(fmt::format("CREATE DATABASE \"{}\"", database_), {.post = true}));
    if (!created) {
      failure_ = created.error().message;
      database_.clear();
      return;
    }
    cfg.influx_url = url_;
    cfg.influx_database = database_;
    cfg.influx_user = nivaro_test::env_or_empty("INFLUX_USER");
    cfg.influx_password = nivaro_test::env_or_empty("INFLUX_PASSWORD");
    cfg.influx_timeout = 10;
  }
  void drop() {
    if (database_.empty()) return;
    auto dropped = nivaro_test::run(client(nivaro_test::env_or_empty("INFLUX_DATABASE"))
                                        .query(fmt::format("DROP DATABASE \"{}\"", database_), {.post = true}));
    EXPECT_TRUE(dropped) << dropped.error().message;
    database_.clear();
  }

  bool ready() const { return failure_.empty() && !database_.empty(); }
  // Why the database is not there; empty once it is.
  const std::string& failure() const { return failure_; }

  // Points in line protocol; time stamps in `precision` when given (nanoseconds otherwise).
  void write(const std::string& lines, std::optional<std::string> precision = std::nullopt) const {
    auto written = nivaro_test::run(client(database_).write(lines, std::move(precision)));
    ASSERT_TRUE(written) << written.error().message;
  }

 private:
  ndd::db::influx::InfluxClient client(std::string database) const {
    ndd::db::influx::InfluxClient c(url_, std::move(database));
    c.with_auth(nivaro_test::env_or_empty("INFLUX_USER"), nivaro_test::env_or_empty("INFLUX_PASSWORD"))
        .with_timeout(std::chrono::seconds(10));
    return c;
  }

  std::string url_;
  std::string database_;
  std::string failure_ = "not created";
};

}  // namespace influx_test

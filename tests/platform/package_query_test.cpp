// The package query: dpkg-query's arguments and answer, the runs of both platforms' programs
// through stand-ins, this machine's own dpkg database, and the fake the method suites use.
#include <gtest/gtest.h>

#include "platform/package_query.hpp"
#include "support/env.hpp"
#include "support/fake_package_query.hpp"
#include "stand_in_program.hpp"

namespace platform_test {
namespace {

using namespace ndd::platform;
using Args = std::vector<std::string>;

// The backslashes are doubled so that dpkg-query receives \t and \n as two characters each and
// expands them itself. The tab is what later separates status from version.
TEST(DpkgQuery, ArgumentsNameOnePackageInLowerCaseAfterTheOptions) {
  EXPECT_EQ(dpkg_query_arguments("Nivaro-control-pane"),
            (Args{"-W", "-f=${db:Status-Status}\\t${Version}\\n", "--", "nivaro-control-pane"}));
  EXPECT_EQ(dpkg_query_arguments("-W").back(), "-w") << "never an option: it comes after --";
}

// The status before the tab must be exactly "installed": "not-installed" ends in the same word and
// must not match. Lines with another status are passed over, so "config-files" 1.0 followed by
// "installed" 2.0 gives 2.0. A last line without a line end still counts.
TEST(DpkgQuery, TheVersionOfTheFirstInstalledLine) {
  const struct {
    const char* output;
    const char* version;
  } cases[] = {
      {"installed\t1.4.2\n", "1.4.2"},
      {"installed\t1.4.2-1+b2\n", "1.4.2-1+b2"},
      {"config-files\t1.4.1\n", ""},
      {"not-installed\t\n", ""},
      {"config-files\t1.0\ninstalled\t2.0\n", "2.0"},
      {"installed\t3.1", "3.1"},
      {"", ""},
      {"garbage without a tab\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(dpkg_installed_version(c.output), c.version);
  }
}

// The stand-in prints `out` and `err` and exits with `status`.
class StandInQuery : public StandInProgram {
 protected:
  void answer(const std::string& out, const std::string& err, int status) {
    // Both texts become printf formats inside single quotes, so callers write "\\n" for a line end
    // and must avoid quotes and percent signs.
    script("printf '" + out + "'\nprintf '" + err + "' >&2\nexit " + std::to_string(status) + "\n");
  }
};

// Unlike the dpkg query, this one passes the name on in its own case and keeps the line end in the
// version. Status 3 is there to show that it changes nothing.
TEST_F(StandInQuery, PkgIsAskedForTheVersionAndItsOutputTakenAsItIs) {
  answer("1.2.3\\n", "ignored", 3);
  auto version = make_pkg_query(program_)->installed_version("Nivaro-web");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, "1.2.3\n") << "exit status and error output are not examined";
  EXPECT_EQ(arguments(), (Args{"query", "%v", "Nivaro-web"}));
}

TEST_F(StandInQuery, DpkgAnswersInstalledNotInstalledAndFailures) {
  // Exit 1 means the package is unknown and counts as success with an empty version. Exit 2 is a
  // failure whose error carries the status and the error output without its line end.
  const struct {
    const char* name;
    std::string out, err;
    int status;
    bool ok;
    std::string expected;  // the version, or the error
  } cases[] = {
      {"installed", "installed\\t2.0.1\\n", "", 0, true, "2.0.1"},
      {"known, not installed", "config-files\\t2.0.0\\n", "", 0, true, ""},
      {"unknown: exit 1", "", "dpkg-query: no packages found matching nivaro-web\\n", 1, true, ""},
      {"a broken database", "", "dpkg-query: error: parsing file\\n", 2, false,
       "exited with status 2: dpkg-query: error: parsing file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.out, c.err, c.status);
    auto version = make_dpkg_query(program_)->installed_version("Nivaro-web");
    // The message reads error() only when there is no version, since the result holds just one of
    // the two.
    ASSERT_EQ(version.has_value(), c.ok) << (version ? *version : version.error());
    // The error starts with the program's path, which is known only at run time, so the table
    // holds the part after it.
    if (c.ok) EXPECT_EQ(*version, c.expected);
    else EXPECT_EQ(version.error(), program_ + " " + c.expected);
  }
  // The log gathers all four runs; its last line is the name from the last one, in lower case.
  EXPECT_EQ(arguments().back(), "nivaro-web");
}

TEST(PackageQuery, AProgramThatCannotRunIsAnError) {
  // One program is given by path and one by bare name, so both ways of finding a program must end
  // in the same error.
  std::unique_ptr<PackageQuery> queries[] = {make_pkg_query("/nonexistent/ndd-no-such-pkg"),
                                             make_dpkg_query("ndd-no-such-program-anywhere")};
  for (auto& query : queries) {
    auto version = query->installed_version("Nivaro-web");
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), "No such file or directory");
  }
}

TEST(DpkgQuery, ThisMachinesDatabase) {
  auto query = make_dpkg_query();
  auto dpkg = query->installed_version("dpkg");
  ASSERT_TRUE(dpkg) << dpkg.error();
  EXPECT_FALSE(dpkg->empty()) << "dpkg itself is installed on every Debian machine";
  // A name made unique for this run is installed nowhere, and the real dpkg-query must report that
  // as an empty version, not as an error.
  auto absent = query->installed_version(nivaro_test::unique_name("ndd-absent"));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, "");
}

// A name that was given nothing answers with an empty version, like a package that is not
// installed. Names are recorded in the order asked, including the one that fails, and outputs come
// back unchanged with their line end.
TEST(FakePackageQuery, AnswersWhatItWasGivenAndRecordsTheNames) {
  nivaro_test::FakePackageQuery fake;
  fake.set_output("a", "1.0\n");
  fake.fail("b", "Permission denied");
  EXPECT_EQ(fake.installed_version("a").value(), "1.0\n");
  EXPECT_EQ(fake.installed_version("b").error(), "Permission denied");
  EXPECT_EQ(fake.installed_version("c").value(), "");
  EXPECT_EQ(fake.asked(), (Args{"a", "b", "c"}));
}

}  // namespace
}  // namespace platform_test

// The connection dropper: the checked fields, the arguments each platform's program gets, the
// Linux listing rewritten to tcpdrop's form, the runs themselves through stand-in programs, and,
// as root, a real loopback connection dropped by `ss`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/connection_dropper.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/fake_dropper.hpp"
#include "stand_in_program.hpp"

namespace platform_test {
namespace {

using namespace ndd::platform;
using Args = std::vector<std::string>;

TEST(ConnectionFields, OnlyAddressesAndPortsPassAndAreWrittenAfresh) {
  const struct {
    Args fields;
    std::string tcpdrop;  // the arguments joined by '|', or the error
    bool ok;
  } cases[] = {
      {{"10.1.2.3", "5900", "192.168.0.7", "51234"}, "10.1.2.3|5900|192.168.0.7|51234", true},
      {{"0:0:0:0:0:0:0:1", "05900", "FD00::0A", "1"}, "::1|5900|fd00::a|1", true},
      {{"::ffff:127.0.0.1", "65535", "127.0.0.1", "80"}, "::ffff:127.0.0.1|65535|127.0.0.1|80", true},
      {{"10.1.2.3", "5900", "192.168.0.7"}, "expected 4 fields, got 3", false},
      {{"10.1.2.3", "5900", "192.168.0.7", "1", "x"}, "expected 4 fields, got 5", false},
      {{"10.1.2.3;reboot", "5900", "192.168.0.7", "1"}, "invalid local address: 10.1.2.3;reboot", false},
      {{"10x1x2x3", "5900", "192.168.0.7", "1"}, "invalid local address: 10x1x2x3", false},
      {{"[::1]", "5900", "::1", "1"}, "invalid local address: [::1]", false},
      {{"fe80::1%eth0", "5900", "::1", "1"}, "invalid local address: fe80::1%eth0", false},
      {{"", "5900", "::1", "1"}, "invalid local address: ", false},
      {{"-l", "-a", "::1", "1"}, "invalid local address: -l", false},
      {{"10.1.2.3", "0", "192.168.0.7", "1"}, "invalid local port: 0", false},
      {{"10.1.2.3", "65536", "192.168.0.7", "1"}, "invalid local port: 65536", false},
      {{"10.1.2.3", "+80", "192.168.0.7", "1"}, "invalid local port: +80", false},
      {{"10.1.2.3", "80 ", "192.168.0.7", "1"}, "invalid local port: 80 ", false},
      {{"10.1.2.3", "80", "host.example", "1"}, "invalid foreign address: host.example", false},
      {{"10.1.2.3", "80", "192.168.0.7", "-1"}, "invalid foreign port: -1", false},
      {{"10.1.2.3", "80", "192.168.0.7", "000080"}, "invalid foreign port: 000080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcpdrop);
    auto ends = parse_connection_fields(c.fields);
    ASSERT_EQ(ends.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ends.error(), c.tcpdrop);
      continue;
    }
    std::string joined;
    for (const auto& a : tcpdrop_drop_arguments(*ends)) joined += (joined.empty() ? "" : "|") + a;
    EXPECT_EQ(joined, c.tcpdrop);
  }
}

TEST(SsDropper, TheFilterNamesExactlyOneConnection) {
  auto v4 = parse_connection_fields(Args{"10.1.2.3", "5900", "192.168.0.7", "51234"});
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(ss_drop_arguments(*v4), (Args{"-K", "-H", "-t", "-n", "src", "10.1.2.3", "sport", "=", ":5900", "dst",
                                          "192.168.0.7", "dport", "=", ":51234"}));
  auto v6 = parse_connection_fields(Args{"fd00::1", "5900", "127.0.0.1", "7"});
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(ss_drop_arguments(*v6), (Args{"-K", "-H", "-t", "-n", "src", "[fd00::1]", "sport", "=", ":5900", "dst",
                                          "127.0.0.1", "dport", "=", ":7"}));
  EXPECT_EQ(ss_list_arguments(), (Args{"-H", "-t", "-n", "state", "established"}));
}

TEST(SsDropper, TheListingIsRewrittenToTcpdropLines) {
  const std::string ss_output =
      "0      0      127.0.0.1:38536 127.0.0.1:45613\n"
      "0      0      [::1]:5900 [::ffff:10.0.0.2]:40000   \r\n"
      "0      0      [fe80::1%eth0]:22 [fe80::2%eth0]:50000\n"
      "\n"
      "garbage\n"
      "0      0      *:5900 10.0.0.1:1\n"
      "0      0      10.0.0.1:99999 10.0.0.2:1\n"
      "12     4      10.1.2.3:5900 10.9.9.9:6000";
  EXPECT_EQ(ss_listing_to_tcpdrop(ss_output),
            "tcpdrop 127.0.0.1 38536 127.0.0.1 45613\n"
            "tcpdrop ::1 5900 ::ffff:10.0.0.2 40000\n"
            "tcpdrop fe80::1 22 fe80::2 50000\n"
            "tcpdrop 10.1.2.3 5900 10.9.9.9 6000\n");
  EXPECT_EQ(ss_listing_to_tcpdrop(""), "");
}

// The stand-in prints a canned listing.
class StandInDropper : public StandInProgram {
 protected:
  void SetUp() override {
    StandInProgram::SetUp();
    script("printf '%s' '0 0 10.1.2.3:5900 10.9.9.9:6000'\n");
  }
};

TEST_F(StandInDropper, SsGetsItsArgumentsAsAVectorWithoutAShell) {
  auto dropper = make_ss_dropper(program_);
  auto listing = dropper->list();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(*listing, "tcpdrop 10.1.2.3 5900 10.9.9.9 6000\n");
  EXPECT_EQ(arguments(), ss_list_arguments());

  forget_arguments();
  auto dropped = dropper->drop(Args{"10.1.2.3", "5900", "10.9.9.9", "6000"});
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(arguments(), (Args{"-K", "-H", "-t", "-n", "src", "10.1.2.3", "sport", "=", ":5900", "dst", "10.9.9.9",
                               "dport", "=", ":6000"}));

  forget_arguments();
  auto refused = dropper->drop(Args{"10.1.2.3", "5900", "$(reboot)", "6000"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid foreign address: $(reboot)");
  EXPECT_FALSE(ran()) << "nothing ran";
}

TEST_F(StandInDropper, TcpdropListsAsItPrintsAndDropsWithTheFourFields) {
  auto dropper = make_tcpdrop_dropper(program_);
  auto listing = dropper->list();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(*listing, "0 0 10.1.2.3:5900 10.9.9.9:6000") << "FreeBSD's listing is taken as it is";
  ASSERT_TRUE(dropper->drop(Args{"::1", "5900", "::1", "6000"}));
  EXPECT_EQ(arguments(), (Args{"-l", "-a", "::1", "5900", "::1", "6000"}));
}

TEST(ConnectionDropper, AProgramThatCannotRunIsAnError) {
  std::unique_ptr<ConnectionDropper> droppers[] = {make_ss_dropper("ndd-no-such-program-anywhere"),
                                                   make_tcpdrop_dropper("/nonexistent/ndd-no-such-program")};
  for (auto& dropper : droppers) {
    auto listing = dropper->list();
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "No such file or directory");
    auto dropped = dropper->drop(Args{"10.1.2.3", "5900", "10.9.9.9", "6000"});
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "No such file or directory");
  }
}

TEST(FakeDropper, AnswersItsListingAndRecordsDrops) {
  nivaro_test::FakeDropper fake("tcpdrop 10.1.2.3 5900 10.9.9.9 6000\n");
  ConnectionDropper& dropper = fake;
  EXPECT_EQ(dropper.list().value(), "tcpdrop 10.1.2.3 5900 10.9.9.9 6000\n");
  EXPECT_TRUE(dropper.drop(Args{"10.1.2.3", "5900", "10.9.9.9", "6000"}));
  fake.fail_listing("Cannot allocate memory");
  fake.fail_drops("Resource temporarily unavailable");
  EXPECT_EQ(dropper.list().error(), "Cannot allocate memory");
  EXPECT_EQ(dropper.drop(Args{"a"}).error(), "Resource temporarily unavailable");
  EXPECT_EQ(fake.listings(), 2);
  EXPECT_EQ(fake.drops(), (std::vector<Args>{{"10.1.2.3", "5900", "10.9.9.9", "6000"}, {"a"}}));
}

// --- a real connection, as root ------------------------------------------------------------------

struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Only the client end of a loopback connection of this test's own is named; nothing else on the
// host can match its four fields.
TEST(SsDropper, DropsARealLoopbackConnection) {
  if (::geteuid() != 0) GTEST_FAIL() << "dropping a connection needs root; run via scripts/test";
  if (auto ss = run_program("ss", Args{"-V"}); !ss || !ss->success())
    GTEST_FAIL() << "ss is not installed (iproute2, scripts/deps)";

  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  addr.sin_port = htons(local_port(listener.fd));
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Socket server(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.fd, 0);

  const Args fields = {"127.0.0.1", std::to_string(local_port(client.fd)), "127.0.0.1",
                       std::to_string(local_port(listener.fd))};
  auto dropper = make_ss_dropper();
  auto listing = dropper->list();
  ASSERT_TRUE(listing) << listing.error();
  const std::string line = "tcpdrop " + fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[3] + "\n";
  EXPECT_NE(listing->find(line), std::string::npos) << *listing;

  ASSERT_TRUE(dropper->drop(fields));
  pollfd p{client.fd, POLLIN, 0};
  // The kernel ends the socket at once; a kernel without socket destruction leaves it open.
  ASSERT_NE(::poll(&p, 1, 10'000), 0) << "this kernel cannot destroy sockets (CONFIG_INET_DIAG_DESTROY)";
  char byte = 0;
  EXPECT_EQ(::recv(client.fd, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNABORTED);
  EXPECT_EQ(dropper->list()->find(line), std::string::npos);
}

}  // namespace
}  // namespace platform_test

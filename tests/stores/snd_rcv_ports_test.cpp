// The send-receive port pool: lowest free port per node, cool-down after release, expiry of
// forgotten reservations, and the lease that gives a port back on every failure path.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "stores/request_stores.hpp"
#include "fixtures.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using namespace ndd::stores;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_observability::testing::value_as;
using stores_test::FakeClock;
namespace asio = boost::asio;

// GoogleTest builds a new fixture object for each test, so every test starts with an empty pool
// and its own clock.
class SndRcvPortsTest : public ::testing::Test {
 protected:
  // A refusal marks the test as failed and returns 0, which matches none of the expected ports, so
  // the caller's comparison fails too.
  std::uint16_t take(std::int32_t node, const std::string& owner) {
    auto p = ports_.allocate(node, owner);
    EXPECT_TRUE(p) << p.error().to_string();
    return p.value_or(0);
  }
  FakeClock clock_;
  // Declared after clock_ because it is built from it, and members are initialised in the order of
  // their declaration.
  SndRcvPorts ports_{clock_.clock()};
};

TEST_F(SndRcvPortsTest, TheLowestFreePortOfTheRangePerNode) {
  ScopedCapture cap(Level::Debug);
  EXPECT_EQ(take(3, "a"), 201);
  EXPECT_EQ(take(3, "b"), 202);
  EXPECT_EQ(take(4, "c"), 201);
  auto lines = cap.with_message("allocated send-receive port");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(value_as<std::int64_t>(lines[2].field("node_id")), 4);
  EXPECT_EQ(value_as<std::int64_t>(lines[2].field("port")), 201);
  EXPECT_EQ(value_as<std::string>(lines[2].field("rpc_id")), "c");
}

TEST_F(SndRcvPortsTest, AFullRangeRefusesWithTheClientError) {
  // Ports are handed out from 201 upwards, so 18 reservations take 201 to 218 and leave node 3
  // with none. Node 4 still gets 201 below, as each node has its own range.
  for (int i = 0; i < 18; ++i) take(3, "owner-" + std::to_string(i));
  ScopedCapture cap(Level::Warn);
  auto r = ports_.allocate(3, "late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "Vm");
  EXPECT_EQ(r.error().to_string(), "No free 'send-receive' ports. Please try later");
  ASSERT_EQ(cap.with_message("no free send-receive ports on node (range exhausted)").size(), 1u);
  EXPECT_EQ(take(4, "elsewhere"), 201);
}

// Port 201 is released at 0 s. At 89 s it is still cooling and 202 is held, so c gets 203; at 90 s
// it is free again and goes to d.
TEST_F(SndRcvPortsTest, AReleasedPortCoolsDownFirst) {
  take(3, "a");
  take(3, "b");
  ASSERT_TRUE(ports_.release("a"));
  clock_.advance(std::chrono::seconds(89));
  EXPECT_EQ(take(3, "c"), 203);
  clock_.advance(std::chrono::seconds(1));  // reusable_at == now
  EXPECT_EQ(take(3, "d"), 201);
  // Releasing twice, or an owner holding nothing, changes nothing.
  ASSERT_TRUE(ports_.release("a"));
  ASSERT_TRUE(ports_.release("nobody"));
  ASSERT_TRUE(ports_.release_of("nobody"));
  // 204 shows that the repeated release of a did not touch 201, which d holds by now; 202 and 203
  // are still with b and c.
  EXPECT_EQ(take(3, "e"), 204);
}

// release() starts the cool-down, release_of() skips it. Once a port is cooling, though,
// release_of() for its former owner does not cut the wait short.
TEST_F(SndRcvPortsTest, ReleaseOfFreesAtOnceAndLeavesCoolingSlots) {
  take(3, "a");
  ASSERT_TRUE(release_snd_rcv_ports_of(ports_, "a"));
  EXPECT_EQ(take(3, "b"), 201);
  ASSERT_TRUE(ports_.release("b"));
  ASSERT_TRUE(ports_.release_of("b"));
  EXPECT_EQ(take(3, "c"), 202) << "the cooling slot stays";
}

TEST_F(SndRcvPortsTest, ReleaseEndsEveryReservationOfTheOwner) {
  EXPECT_EQ(take(3, "twice"), 201);
  EXPECT_EQ(take(3, "twice"), 202);
  EXPECT_EQ(take(5, "twice"), 201);
  ASSERT_TRUE(ports_.release("twice"));
  EXPECT_EQ(take(3, "x"), 203) << "both ports of node 3 cool down";
  EXPECT_EQ(take(5, "y"), 202);
  // After the cool-down 201 and 202 are free again on node 3, while x still holds 203.
  clock_.advance(SndRcvPorts::kReleaseCooldown);
  EXPECT_EQ(take(3, "z"), 201);
  EXPECT_EQ(take(3, "w"), 202);

  EXPECT_EQ(take(7, "owner"), 201);
  EXPECT_EQ(take(7, "owner"), 202);
  ASSERT_TRUE(ports_.release_of("owner"));
  EXPECT_EQ(take(7, "next"), 201);
}

// The limit here is exclusive, unlike the cool-down, which ends exactly on its time. The stale
// port is found during the next allocation, which logs the warning and hands out 201 at once, with
// no cool-down.
TEST_F(SndRcvPortsTest, AForgottenReservationExpiresAfterAnHour) {
  take(3, "forgotten");
  clock_.advance(SndRcvPorts::kReservationTtl);
  EXPECT_EQ(take(3, "a"), 202) << "exactly 3600 s is not yet stale";
  clock_.advance(std::chrono::nanoseconds(1));
  ScopedCapture cap(Level::Warn);
  EXPECT_EQ(take(3, "b"), 201);
  auto lines = cap.with_message("Releasing stale send-receive reservation (TTL expired)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(value_as<std::string>(lines[0].field("rpc_id")), "forgotten");
}

// A range whose end lies before its start is simply empty. At the top, a 16-bit port counter would
// step from 65535 to 0, so the third allocation must be refused and not continue from there.
TEST(SndRcvPortsRange, EdgesOfTheRange) {
  SndRcvPorts reversed({}, 300, 299);
  EXPECT_FALSE(reversed.allocate(1, "a"));
  SndRcvPorts top({}, 65534, 65535);
  EXPECT_EQ(top.allocate(1, "a").value(), 65534);
  EXPECT_EQ(top.allocate(1, "b").value(), 65535);
  EXPECT_FALSE(top.allocate(1, "c")) << "no wrap to 0";
}

// The pool is not taken over after a failure inside its lock: each operation returns an error, and
// the caller has to deal with it.
TEST_F(SndRcvPortsTest, APoisonedPoolRefusesEveryOperation) {
  try {
    auto locked = ports_.lock().value();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned =
      "Internal error: snd_rcv_ports mutex poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(ports_.allocate(3, "a").error().to_string(), poisoned);
  EXPECT_EQ(ports_.release("a").error().to_string(), poisoned);
  EXPECT_EQ(ports_.release_of("a").error().to_string(), poisoned);
}

// The blocks expect 201 each time, which works only if the lease before it gave the port back
// without a cool-down, as the clock never moves in this test.
TEST_F(SndRcvPortsTest, ALeaseGivesItsPortBackOnEveryFailurePath) {
  {  // an early return
    auto lease = ports_.allocate_lease(3, "ret").value();
    EXPECT_EQ(lease.port(), 201);
  }
  try {  // an exception
    auto lease = ports_.allocate_lease(3, "throw").value();
    EXPECT_EQ(lease.port(), 201);
    throw std::runtime_error("publish failed");
  } catch (const std::runtime_error&) {
  }
  {  // a cancelled handler
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The lease lives in the coroutine's frame. The cancelled wait throws, so keep() is not
          // reached and unwinding destroys the lease.
          auto lease = ports_.allocate_lease(3, "cancelled").value();
          asio::steady_timer publish(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await publish.async_wait(asio::use_awaitable);
          lease.keep();
        },
        asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    // The order matters: poll() runs the handler up to its wait, so there is something to cancel
    // when the signal is emitted, and run() then lets the handler finish unwinding.
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
  }
  EXPECT_EQ(take(3, "check"), 201) << "every lease gave its port back at once";
  ASSERT_TRUE(ports_.release_of("check"));

  // Kept: the command went out, the reply handling releases it.
  {
    // keep() leaves the reservation standing when the lease is destroyed, so 201 stays with its
    // owner and the next caller gets 202.
    auto lease = ports_.allocate_lease(3, "sent").value();
    lease.keep();
  }
  EXPECT_EQ(take(3, "other"), 202);
  // A lease whose owner was released meanwhile leaves the new holder of the port alone.
  {
    // The lease is still alive when its port passes to the new holder, and is destroyed at the end
    // of the block. The 202 handed out afterwards shows that 201 was not taken from that holder.
    auto lease = ports_.allocate_lease(4, "moved").value();
    ASSERT_TRUE(ports_.release_of("moved"));
    EXPECT_EQ(take(4, "new-holder"), 201);
  }
  EXPECT_EQ(take(4, "after"), 202);
}

}  // namespace

// The in-memory tables with expiry and the registries: the disk operation guard, console tokens,
// recovery retries, migration links and the configuration check cache.
#include <gtest/gtest.h>

#include "stores/request_stores.hpp"
#include "fixtures.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using namespace ndd::stores;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using std::chrono::seconds;
using stores_test::FakeClock;

// Makes the next holder of `table`'s lock fail inside it.
template <class Table>
void poison(Table& table) {
  // Any other exception type escapes the catch and fails the test, so an unexpected error in
  // lock() is not mistaken for the poisoning.
  try {
    // The lock has to be a named local that is still alive at the throw. A temporary would be
    // released at the end of its own statement, and the exception would then not pass through a
    // held lock.
    auto locked = table.lock();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
}

// --- physical disk operation guard ----------------------------------------------------------------

TEST(PdGuard, OnlyOneOperationPerNodeAndResource) {
  // The guard reads its time from this clock, which moves only through advance(), so the tests can
  // stop exactly on an expiry boundary.
  FakeClock clock;
  PdGuard guard(clock.clock());
  // An entry is keyed by node and resource together, and the owner is no part of the key. That is
  // why A is refused its own resource a second time, while B may hold several at once. Resource
  // names are compared with case: SPARE and spare are two entries, both held by B here.
  EXPECT_TRUE(guard.try_acquire(7, "/dev/da0", "A"));
  clock.advance(seconds(10));
  EXPECT_FALSE(guard.try_acquire(7, "/dev/da0", "B"));
  EXPECT_FALSE(guard.try_acquire(7, "/dev/da0", "A")) << "not re-entrant";
  EXPECT_TRUE(guard.try_acquire(8, "/dev/da0", "B"));
  EXPECT_TRUE(guard.try_acquire(7, "/dev/da1", "B"));
  EXPECT_TRUE(guard.try_acquire(7, "SPARE", "B"));
  EXPECT_TRUE(guard.try_acquire(7, "spare", "B"));

  // Capturing starts only now, so the event counts below cover the releases and not the
  // acquisitions above.
  ScopedCapture cap(Level::Debug);
  guard.release(7, "/dev/da0", "B");
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message,
            "PD_GUARD: release by foreign owner ignored node_id=7 resource=/dev/da0 owner=B holder=A");
  EXPECT_EQ(cap.events()[0].level, Level::Warn);
  // The refusal of C shows that B's ignored release left A's entry in place. Only the release by A
  // two lines on frees the resource.
  EXPECT_FALSE(guard.try_acquire(7, "/dev/da0", "C"));
  guard.release(7, "/dev/da0", "A");
  guard.release(7, "/dev/da9", "A");  // no entry: nothing, silently
  // Still the single warning from B: neither the owner's own release nor the release of an absent
  // entry writes a line, even at debug level.
  EXPECT_EQ(cap.events().size(), 1u);
  EXPECT_TRUE(guard.try_acquire(7, "/dev/da0", "C"));
}

// The boundary is inclusive: at 3599 s the entry still blocks B, at 3599 + 1 = 3600 s it no longer
// does.
TEST(PdGuard, AGuardStopsCountingAfterAnHour) {
  FakeClock clock;
  PdGuard guard(clock.clock());
  ASSERT_TRUE(guard.try_acquire(7, "z01", "A"));
  clock.advance(seconds(3599));
  EXPECT_FALSE(guard.try_acquire(7, "z01", "B"));
  clock.advance(seconds(1));
  {
    // Expiry alone does not remove an entry. It stays under its old owner until someone takes it
    // over or a sweep drops it, and release() compares owners whatever the entry's age.
    ScopedCapture cap(Level::Warn);
    guard.release(7, "z01", "B");  // an expired entry still refuses a foreign owner
    EXPECT_EQ(cap.events().size(), 1u);
  }
  // The takeover replaces the owner and starts a new hour, so from here B is the one who may
  // release.
  EXPECT_TRUE(guard.try_acquire(7, "z01", "B")) << "taken over";
  clock.advance(seconds(3600));
  guard.release(7, "z01", "B");
  EXPECT_TRUE(guard.try_acquire(7, "z01", "C"));
}

// Nodes 1 and 2 are taken at 0 s, nodes 3 to 5 at 1800 s. The sweep at 1800 s finds nothing old
// enough and stays silent. At 3600 s the first two are 3600 s old and go, while the other three
// are 1800 s old and stay, hence removed=2 remaining=3.
TEST(PdGuard, SweepRemovesExpiredEntriesOnly) {
  FakeClock clock;
  PdGuard guard(clock.clock());
  guard.try_acquire(1, "a", "o");
  guard.try_acquire(2, "a", "o");
  clock.advance(seconds(1800));
  for (int node = 3; node <= 5; ++node) guard.try_acquire(node, "a", "o");
  {
    ScopedCapture cap(Level::Debug);
    guard.sweep();
    EXPECT_TRUE(cap.events().empty());
  }
  clock.advance(seconds(1800));
  ScopedCapture cap(Level::Debug);
  guard.sweep();
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message, "cleanup pd guard: removed=2 remaining=3");
  // Counts what the map really holds, so it confirms the figures in the log line independently.
  EXPECT_EQ(guard.lock()->size(), 3u);
}

TEST(PdGuard, APoisonedLockIsTakenOverWithAWarning) {
  // No clock is passed, since time plays no part in this test.
  PdGuard guard;
  poison(guard);
  ScopedCapture cap(Level::Warn);
  EXPECT_TRUE(guard.try_acquire(1, "a", "o"));
  guard.release(1, "a", "o");
  guard.sweep();
  // One warning for each of the three calls above: taking the lock over does not clear the
  // poisoned state, so every later use reports it again.
  EXPECT_EQ(cap.with_message("PD_GUARD mutex was poisoned, recovering").size(), 3u);
}

// --- console tokens --------------------------------------------------------------------------------

TEST(ConsoleTokenStore, ATokenNamesItsUserAndVmForFiveMinutes) {
  // The token is inserted at 0 s and read at 10, 299 and 300 s. It is valid while its age is below
  // 300 s and gone at exactly 300 s.
  FakeClock clock;
  ConsoleTokenStore tokens(clock.clock());
  EXPECT_EQ(tokens.get("F"), std::nullopt) << "empty table";
  tokens.insert("F", 5, 42);
  clock.advance(seconds(10));
  EXPECT_EQ(tokens.get("F"), std::pair(5, 42));
  EXPECT_EQ(tokens.get("F"), std::pair(5, 42)) << "a lookup does not consume";
  EXPECT_EQ(tokens.get("G"), std::nullopt);
  clock.advance(seconds(289));
  EXPECT_EQ(tokens.get("F"), std::pair(5, 42));
  clock.advance(seconds(1));
  EXPECT_EQ(tokens.get("F"), std::nullopt);
  // get() hides an expired token without erasing it. Memory is given back only by cleanup(), so
  // the map's size and what get() answers can differ.
  EXPECT_EQ(tokens.lock()->size(), 1u) << "still in the map until the cleanup";
}

// The second insert at 200 s replaces both the user and VM pair and the start time. At 450 s the
// token is 250 s old and valid, although the first insert would have run out at 300 s. At 500 s it
// reaches 300 s and is refused.
TEST(ConsoleTokenStore, ReinsertionRestartsTheTime) {
  FakeClock clock;
  ConsoleTokenStore tokens(clock.clock());
  tokens.insert("F", 5, 42);
  clock.advance(seconds(200));
  tokens.insert("F", 6, 43);
  clock.advance(seconds(250));
  EXPECT_EQ(tokens.get("F"), std::pair(6, 43));
  clock.advance(seconds(50));
  EXPECT_EQ(tokens.get("F"), std::nullopt);
}

// One token dates from 0 s, two from 100 s. The cleanup at 100 s removes nothing and logs nothing.
// At 300 s the first is exactly 300 s old and goes, the others are 200 s old and stay.
TEST(ConsoleTokenStore, CleanupDropsExpiredTokens) {
  FakeClock clock;
  ConsoleTokenStore tokens(clock.clock());
  tokens.insert("old", 1, 1);
  clock.advance(seconds(100));
  tokens.insert("a", 1, 1);
  tokens.insert("b", 1, 1);
  {
    ScopedCapture cap(Level::Debug);
    tokens.cleanup();
    EXPECT_TRUE(cap.events().empty());
  }
  clock.advance(seconds(200));
  ScopedCapture cap(Level::Debug);
  tokens.cleanup();
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message, "cleanup console token store: removed=1");
  EXPECT_EQ(tokens.lock()->size(), 2u);
}

TEST(ConsoleTokenStore, APoisonedLockIsTakenOverWithAWarning) {
  ConsoleTokenStore tokens;
  poison(tokens);
  ScopedCapture cap(Level::Warn);
  // After a failure inside the lock the store keeps working: the insert takes effect and the
  // lookup returns it. Insert, lookup and cleanup each log the warning once, which makes three.
  tokens.insert("F", 1, 2);
  EXPECT_EQ(tokens.get("F"), std::pair(1, 2));
  tokens.cleanup();
  EXPECT_EQ(cap.with_message("CONSOLE_TOKEN store mutex was poisoned, recovering").size(), 3u);
}

// --- recovery retries ------------------------------------------------------------------------------

TEST(RecoveryRetry, CountsPerVmUntilClearedOrExpired) {
  FakeClock clock;
  RecoveryRetry retry(clock.clock());
  // The returned number includes the attempt being recorded, so the first call for a VM answers 1
  // and not 0.
  for (std::uint32_t expected : {1u, 2u, 3u, 4u}) EXPECT_EQ(retry.record_attempt(42), expected);
  EXPECT_EQ(retry.record_attempt(1), 1u) << "VMs count separately";
  retry.clear(42);
  // Clearing a VM that has no count is allowed and does nothing to the others.
  retry.clear(99);
  EXPECT_EQ(retry.record_attempt(42), 1u);

  // Each attempt restarts the hour.
  RecoveryRetry timed(clock.clock());
  // Attempts fall at 0 s and 3000 s. The cleanup at 6500 s sees a last attempt 3500 s old and
  // keeps the count, although the first attempt is already 6500 s back.
  timed.record_attempt(7);
  clock.advance(seconds(3000));
  timed.record_attempt(7);
  clock.advance(seconds(3500));
  timed.cleanup();
  // Read straight from the map, because record_attempt() would add to the count and restart the
  // hour that is being measured.
  EXPECT_EQ(timed.lock()->at(7).attempts, 2u);
  clock.advance(seconds(99));
  timed.cleanup();
  EXPECT_EQ(timed.record_attempt(7), 3u) << "3599 s after the last attempt it stays";
  // The third attempt was made at 6599 s. A full 3600 s later the cleanup drops the entry, and
  // counting starts again at 1.
  clock.advance(seconds(3600));
  timed.cleanup();
  EXPECT_EQ(timed.record_attempt(7), 1u);
}

// VM 1 is recorded at 0 s, VMs 2 to 4 at 10 s. At 3600 s only VM 1 has reached the hour; the
// others are 3590 s old, which gives removed=1 remaining=3.
TEST(RecoveryRetry, CleanupLogsOnlyWhenItRemoves) {
  FakeClock clock;
  RecoveryRetry retry(clock.clock());
  retry.record_attempt(1);
  clock.advance(seconds(10));
  for (int vm = 2; vm <= 4; ++vm) retry.record_attempt(vm);
  {
    ScopedCapture cap(Level::Debug);
    retry.cleanup();
    EXPECT_TRUE(cap.events().empty());
  }
  clock.advance(seconds(3590));
  ScopedCapture cap(Level::Debug);
  retry.cleanup();
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message, "cleanup recovery retry: removed=1 remaining=3");
}

TEST(RecoveryRetry, APoisonedLockIsTakenOverWithAWarning) {
  RecoveryRetry retry;
  poison(retry);
  ScopedCapture cap(Level::Warn);
  // The count starts properly at 1 despite the poisoned lock, and each of the three operations
  // warns once.
  EXPECT_EQ(retry.record_attempt(1), 1u);
  retry.clear(1);
  retry.cleanup();
  EXPECT_EQ(cap.with_message("RECOVERY_RETRY mutex was poisoned, recovering").size(), 3u);
}

// --- migration links -------------------------------------------------------------------------------

const auto kM1 = *ndd::core::Uuid::parse("11111111-1111-4111-8111-111111111111");
// Dereferenced without a check, which is valid only as long as the literal is a well-formed UUID.
const auto kM2 = *ndd::core::Uuid::parse("22222222-2222-4222-8222-222222222222");

TEST(MigrationLinks, OneLinkPerVm) {
  MigrationLinks links;
  links.register_migration_link(42, kM1);
  links.register_migration_link(43, kM2);
  EXPECT_EQ(links.lookup_migration_link(42), kM1);
  EXPECT_TRUE(links.has_migration_link(42));
  EXPECT_EQ(links.lookup_migration_link(44), std::nullopt);
  EXPECT_FALSE(links.has_migration_link(44));

  // The first registration below displaces kM1 and names both ids in its warning. The second
  // passes the id that is already linked and still writes an event, so two are expected.
  ScopedCapture cap(Level::Debug);
  links.register_migration_link(42, kM2);
  links.register_migration_link(42, kM2);
  ASSERT_EQ(cap.events().size(), 2u);
  EXPECT_EQ(cap.events()[0].message,
            "register_migration_link: displaced existing link vm_id=42 prev_migration_id="
            "11111111-1111-4111-8111-111111111111 new_migration_id=22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(cap.events()[0].level, Level::Warn);
  EXPECT_EQ(links.lookup_migration_link(42), kM2);
}

// Unregistering names the migration as well as the VM, and the link goes only if both match.
// Without the id check, the late end of the old pipeline would remove the link of the migration
// that replaced it.
TEST(MigrationLinks, OnlyTheLinkedMigrationRemovesTheLink) {
  MigrationLinks links;
  links.register_migration_link(42, kM1);
  links.register_migration_link(43, kM1);
  // A newer migration of VM 42 took the link over; the old pipeline ends afterwards.
  links.register_migration_link(42, kM2);
  links.unregister_migration_link(42, kM1);
  EXPECT_EQ(links.lookup_migration_link(42), kM2);
  links.unregister_migration_link(42, kM2);
  EXPECT_FALSE(links.has_migration_link(42));
  // Repeating the removal when no link is left must be harmless.
  links.unregister_migration_link(42, kM2);
  // VM 43 is linked to the same kM1 that was named in the refused removal for VM 42, so this also
  // shows that a removal does not search by migration id alone.
  EXPECT_EQ(links.lookup_migration_link(43), kM1) << "links are independent";
}

// Unlike the tables above, this registry is not taken over after a failure inside its lock:
// registrations are dropped with an error and lookups answer as if nothing were linked.
TEST(MigrationLinks, APoisonedRegistryStaysUnusable) {
  MigrationLinks links;
  links.register_migration_link(42, kM1);
  try {
    // The lock must still be held when the exception is thrown, as in poison(), but this registry
    // is locked through write().
    auto w = links.write();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  ScopedCapture cap(Level::Error);
  links.register_migration_link(43, kM2);
  links.register_migration_link(43, kM2);
  EXPECT_EQ(cap.with_message("register_migration_link: link registry poisoned vm_id=43 "
                             "migration_id=22222222-2222-4222-8222-222222222222")
                .size(),
            2u);
  // VM 42 was linked before the failure and is still answered with nothing. A caller therefore
  // cannot tell a poisoned registry from a VM without a link by the result alone.
  EXPECT_EQ(links.lookup_migration_link(42), std::nullopt);
  EXPECT_FALSE(links.has_migration_link(42));
  // Nothing is returned to check here; the call only has to come back without throwing.
  links.unregister_migration_link(42, kM1);
}

// --- configuration check cache ---------------------------------------------------------------------

TEST(CheckUnsupportedNodes, MarksLastFiveMinutesFromTheLastMark) {
  FakeClock clock;
  RequestStores stores(clock.clock());
  auto& cache = stores.check_unsupported_nodes();
  EXPECT_FALSE(cache.is_check_unsupported(7));
  EXPECT_EQ(cache.size(), 0u) << "a lookup does not insert";
  // Node 7 is marked at 0 s and again at 200 s, node 8 once at 100 s. Without the second mark node
  // 7 would be 400 s old at the check below and would have expired before node 8.
  cache.mark_check_unsupported(7);
  clock.advance(seconds(100));
  cache.mark_check_unsupported(8);
  clock.advance(seconds(100));
  cache.mark_check_unsupported(7);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(cache.is_check_unsupported(7));
  clock.advance(seconds(200));  // 7 marked 200 s ago, 8 marked 300 s ago
  EXPECT_TRUE(cache.is_check_unsupported(7));
  EXPECT_FALSE(cache.is_check_unsupported(8));
  // Now 500 s, so node 7's last mark is exactly 300 s old. Had the lookup at 400 s counted as a
  // mark, the node would have stayed in until 700 s.
  clock.advance(seconds(100));
  EXPECT_FALSE(cache.is_check_unsupported(7)) << "lookups did not extend it";
}

TEST(CheckUnsupportedNodes, HoldsAtMost256Nodes) {
  FakeClock clock;
  CheckUnsupportedNodes cache(clock.clock());
  // Marks are one second apart, so there is exactly one oldest. When node 257 arrives, node 1 is
  // 256 s old and still short of the 300 s limit, so its loss comes from the size limit and not
  // from expiry.
  for (int node = 1; node <= 256; ++node) {
    cache.mark_check_unsupported(node);
    clock.advance(seconds(1));
  }
  cache.mark_check_unsupported(257);
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.is_check_unsupported(1)) << "the oldest mark made room";
  EXPECT_TRUE(cache.is_check_unsupported(2));
  EXPECT_TRUE(cache.is_check_unsupported(257));
}

TEST(ConfigCheckResults, AnOutcomeLastsTenSecondsFromWhenItWasStored) {
  FakeClock clock;
  RequestStores stores(clock.clock());
  auto& cache = stores.check_results();
  const CachedCheckOutcome outcome{"mismatch", std::string(64, 'a'), clock.clock().now(), 41, 2};
  EXPECT_EQ(cache.check_result_cache_get(5), std::nullopt);
  cache.cache_config_check_result(5, outcome);
  // 9 s is still inside the ten seconds; the further second below reaches the limit, which already
  // counts as expired.
  clock.advance(seconds(9));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.check_result_cache_get(5), outcome) << "reads do not extend it";
  EXPECT_EQ(cache.check_result_cache_get(6), std::nullopt);
  clock.advance(seconds(1));
  EXPECT_EQ(cache.check_result_cache_get(5), std::nullopt);

  // Storing again restarts the ten seconds and replaces the outcome.
  cache.cache_config_check_result(5, outcome);
  clock.advance(seconds(6));
  // The copy keeps the time recorded inside the outcome, which is still 0 s.
  auto newer = outcome;
  newer.status = "match";
  newer.mismatch_count = 0;
  cache.cache_config_check_result(5, newer);
  // Now 22 s: the newer outcome was stored 6 s ago, the one it replaced 12 s ago. The time inside
  // the outcome is 22 s old, so its being found shows that the age counts from the storing and not
  // from that field.
  clock.advance(seconds(6));
  EXPECT_EQ(cache.check_result_cache_get(5), newer);
}

TEST(ConfigCheckResults, ForgettingAnOutcomeMakesTheNextCheckAskAgain) {
  FakeClock clock;
  ConfigCheckResults cache(clock.clock());
  cache.cache_config_check_result(5, {"match", "h5", clock.clock().now(), 1, 0});
  cache.cache_config_check_result(6, {"match", "h6", clock.clock().now(), 1, 0});
  cache.forget_config_check_result(5);
  cache.forget_config_check_result(99);  // nothing stored: nothing happens
  EXPECT_EQ(cache.check_result_cache_get(5), std::nullopt);
  // Has to stop the test when nothing is cached, because the next line reaches through the
  // optional.
  ASSERT_TRUE(cache.check_result_cache_get(6).has_value());
  EXPECT_EQ(cache.check_result_cache_get(6)->actual_hash, "h6");
}

TEST(ConfigCheckResults, HoldsAt4096OutcomesExpiredOnesGoingFirst) {
  using std::chrono::milliseconds;
  FakeClock clock;
  ConfigCheckResults cache(clock.clock());
  // Stores a small outcome stamped with the current fake time, so only the VM id and the moment
  // differ between entries.
  auto store = [&](std::int32_t vm) { cache.cache_config_check_result(vm, {"match", "", clock.clock().now(), 0, 0}); };
  store(1);
  clock.advance(seconds(10));  // 1 has expired but is still held
  // VMs 2 to 4096 are 4095 entries, and with the expired VM 1 the cache is exactly full. One
  // millisecond between them gives a clear order of age, and the loop lasts only 4.095 s, so none
  // of these expires.
  for (int vm = 2; vm <= 4096; ++vm) {
    store(vm);
    clock.advance(milliseconds(1));
  }
  // The expired entry is still counted: size() tells what is held, not what a lookup would return.
  EXPECT_EQ(cache.size(), 4096u);
  store(4097);
  EXPECT_EQ(cache.size(), 4096u);
  EXPECT_TRUE(cache.check_result_cache_get(2).has_value()) << "the expired entry made room";

  // VM 2 is now the oldest at 4.095 s and nothing has expired, so the limit falls back to evicting
  // by age.
  store(5000);
  EXPECT_EQ(cache.size(), 4096u);
  EXPECT_FALSE(cache.check_result_cache_get(2).has_value()) << "with none expired, the oldest made room";
  EXPECT_TRUE(cache.check_result_cache_get(3).has_value());
  EXPECT_TRUE(cache.check_result_cache_get(5000).has_value());
  // VM 4097 is already held, so the full cache needs no room for it. VM 3, next in line to go,
  // must survive.
  store(4097);
  EXPECT_EQ(cache.size(), 4096u);
  EXPECT_TRUE(cache.check_result_cache_get(3).has_value()) << "replacing an entry evicts none";
}

// At 10 s VM 5's outcome is 10 s old and VM 6's is 5 s old. The size is checked because expired
// outcomes remain counted until something removes them, so 1 shows that the sweep really erased
// one.
TEST(ConfigCheckResults, TheMaintenanceSweepDropsExpiredOutcomes) {
  FakeClock clock;
  RequestStores stores(clock.clock());
  stores.check_results().cache_config_check_result(5, {"match", "", clock.clock().now(), 0, 0});
  clock.advance(seconds(5));
  stores.check_results().cache_config_check_result(6, {"match", "", clock.clock().now(), 0, 0});
  clock.advance(seconds(5));
  stores.sweep_expired();
  EXPECT_EQ(stores.check_results().size(), 1u);
  EXPECT_TRUE(stores.check_results().check_result_cache_get(6).has_value());
}

// --- the maintenance sweep -------------------------------------------------------------------------

TEST(RequestStores, TheMaintenanceSweepExpiresEveryTableByTime) {
  FakeClock clock;
  RequestStores stores(clock.clock());
  // Comes before callback_waiters(), whose result the next line unwraps with value() and no check
  // of its own.
  stores.init_callback_waiters();
  auto waiters = stores.callback_waiters().value();
  // The receiver is kept in a local until the end, so the waiter's disappearance cannot come from
  // its receiver being dropped.
  auto rx = waiters->register_waiter("k").value();
  stores.pd_guard().try_acquire(1, "a", "o");
  stores.console_tokens().insert("F", 1, 2);
  stores.recovery_retry().record_attempt(1);
  // One second past the longest lifetimes tested above, the hour of the guard and of the retry
  // counts, and far past the five minutes of a token.
  clock.advance(seconds(3601));
  stores.sweep_expired();
  // Sizes are read from the maps themselves, because an expired entry may already be refused by a
  // lookup while it is still held.
  EXPECT_EQ(stores.pd_guard().lock()->size(), 0u);
  EXPECT_EQ(stores.console_tokens().lock()->size(), 0u);
  EXPECT_EQ(stores.recovery_retry().lock()->size(), 0u);
  EXPECT_FALSE(waiters->contains("k"));
}

}  // namespace

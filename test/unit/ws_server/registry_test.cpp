/*
 * Checks that DeviceRegistry hands out one shared DeviceSlot per exact udid string through
 * get_or_create_device_slot. Local ports are given in order of each udid's first request, starting
 * at 7654 by default or at the port passed to the constructor. A new slot holds no companion, no
 * test task, generation 0, no iproxy and one exchange permit. Concurrent first requests for one
 * udid share a single slot and a single port, and once 65535 is given, later new udids get no
 * port.
 */
#include "ws_server/registry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/wait_helpers.hpp"
#include "support/async.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace core::test_wait;
using test_support::run_async;

TEST(device_registry, ports_follow_first_requests_and_slots_are_kept_by_exact_udid) {
  run_async([]() -> awaitable<void> {
    DeviceRegistry registry(co_await asio::this_coro::executor);
    auto a = co_await get_or_create_device_slot(registry, "UDID-A");
    auto b = co_await get_or_create_device_slot(registry, "UDID-B");
    auto a_again = co_await get_or_create_device_slot(registry, "UDID-A");
    // A takes 7654 and B 7655. The repeated A returns the same object rather than a copy.
    EXPECT_EQ(a->local_port, std::optional<std::uint16_t>(7654));
    EXPECT_EQ(b->local_port, std::optional<std::uint16_t>(7655));
    EXPECT_EQ(a_again.get(), a.get());
    // Case and surrounding spaces make other UDIDs; asking again did not advance the counter.
    auto lower = co_await get_or_create_device_slot(registry, "udid-a");
    auto spaced = co_await get_or_create_device_slot(registry, " UDID-A");
    // 7656 follows 7655 directly, so the repeated request for "UDID-A" did not use up a port.
    EXPECT_EQ(lower->local_port, std::optional<std::uint16_t>(7656));
    EXPECT_EQ(spaced->local_port, std::optional<std::uint16_t>(7657));
  }());
}

TEST(device_registry, new_slot_starts_empty_with_one_free_permit) {
  run_async([]() -> awaitable<void> {
    DeviceRegistry registry(co_await asio::this_coro::executor);
    auto slot = co_await get_or_create_device_slot(registry, "U");
    // Each field sits behind its own async lock, which is awaited and dereferenced to read the
    // value.
    EXPECT_FALSE((*co_await slot->companion.lock()).has_value());
    EXPECT_FALSE((*co_await slot->test_task.lock()).has_value());
    EXPECT_EQ(*co_await slot->generation.lock(), 0u);
    EXPECT_EQ((*co_await slot->iproxy.lock()).get(), nullptr);
    // The first permit stays held in `permit` while the second try fails. Releasing it first would
    // let the second try succeed.
    auto permit = slot->exchange_permit.try_acquire();
    EXPECT_TRUE(permit.has_value());
    EXPECT_FALSE(slot->exchange_permit.try_acquire().has_value()) << "the permit has one place";
  }());
}

// The slot is stored before `done` is incremented, so done == 16 means every entry of `got` is
// set.
awaitable<void> ask(DeviceRegistry& registry, std::shared_ptr<DeviceSlot>& out, std::atomic<int>& done) {
  out = co_await get_or_create_device_slot(registry, "SAME");
  ++done;
}

TEST(device_registry, concurrent_requests_for_one_new_udid_share_one_slot_and_one_port) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    DeviceRegistry registry(ex);
    std::vector<std::shared_ptr<DeviceSlot>> got(16);
    std::atomic<int> done{0};
    for (auto& g : got) core::spawn(ex, ask(registry, g, done), "ask");
    CO_ASSERT_TRUE(co_await eventually([&] { return done == 16; }));
    for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
    auto other = co_await get_or_create_device_slot(registry, "OTHER");
    // "OTHER" gets 7655, proving that the 16 racing requests for "SAME" used only 7654.
    EXPECT_EQ(other->local_port, std::optional<std::uint16_t>(7655));
  }());
}

TEST(device_registry, ports_end_at65535_without_wrapping_to_zero_or_reuse) {
  run_async([]() -> awaitable<void> {
    // Starting at 65534 leaves room for two ports.
    DeviceRegistry registry(co_await asio::this_coro::executor, 65534);
    std::vector<std::optional<std::uint16_t>> ports;
    for (const char* u : {"A", "B", "C", "D"}) ports.push_back((co_await get_or_create_device_slot(registry, u))->local_port);
    // C and D still get slots, but with no port: the counter neither wraps to 0 nor reuses freed
    // or earlier ports.
    EXPECT_EQ(ports, (std::vector<std::optional<std::uint16_t>>{65534, 65535, std::nullopt, std::nullopt}));
    // An existing slot keeps its port after the range ran out.
    EXPECT_EQ((co_await get_or_create_device_slot(registry, "B"))->local_port, std::optional<std::uint16_t>(65535));
  }());
}

}  // namespace
}  // namespace zavrik_agent::ws_server

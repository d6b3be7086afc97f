#pragma once
// Each authenticated connection's device watcher: the tools set-up, then a loop that lists the
// phones every few seconds, announces those that came and went, starts pairing or the
// companion set-up for new ones, and tidies the slot of a phone that went away.

#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// The connection's tools set-up and then its hotplug loop; ends with the loop.
awaitable<void> tools_setup_task(dashboard_connection conn);

// Lists, announces, starts and tidies, then pauses, cycle after cycle. Returns once the
// connection is found closed: after a pause, or within a cycle, which then stops before the
// next phone it would announce (the phones that went are still tidied) or, during the listing,
// at once. Each full listing also tidies what no watcher sees (see tidy_unlisted_slots).
awaitable<void> hotplug_loop(dashboard_connection conn);

// One watcher, of the connection `watcher`, no longer sees the phone. The last watcher to let
// go tidies its slot; before that, only the on-phone test its own dashboard started is aborted.
awaitable<void> let_go_of_phone(DeviceRegistry& registry, const std::string& udid,
                                core::FrameSender::connection_key watcher);

// The clean-up of a phone that vanished: its presence epoch raised, its running on-phone test
// or install, its companion set-ups and its "install_app" tasks aborted, its link closed, its
// iproxy killed and reaped. Each field under its own lock; the slot and its port stay. Nothing
// happens for a UDID without a slot (none is created).
awaitable<void> tidy_vanished_slot(DeviceRegistry& registry, const std::string& udid);

// What one full listing, `current`, tidies beside its own vanished phones. A phone whose
// watchers all ended without seeing it go, that no watcher sees and that `current` does not
// show, is tidied as a vanished phone (once, by whichever listing comes first). A slot of a
// phone that no watcher counts and `current` does not show (one that went, or that no listing
// ever showed) has its link closed and its iproxy ended, but only while its exchange permit is
// free: a test, install or link opening that holds it ends first, and a later listing tidies it.
awaitable<void> tidy_unlisted_slots(DeviceRegistry& registry, const std::vector<std::string>& current);

// The existing slot of `udid`, or null; never creates one.
awaitable<std::shared_ptr<DeviceSlot>> find_slot(DeviceRegistry& registry, const std::string& udid);

}  // namespace zavrik_agent::ws_server

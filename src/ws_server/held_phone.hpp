#pragma once
// The rules every task that works on one phone for a dashboard keeps, held by the types it
// gets rather than by habit:
//
// - A phone task is started only by `start_phone_task`, which records its abort handle in the
//   phone's slot, where the phone's clean-up finds it, and starts nothing for a dashboard that
//   has gone.
// - The task gets a `phone_work`: its dashboard's services and the phone's presence as it was
//   when the task started. It has no FrameSender and no slot of its own to reach past it.
// - Talking to the phone's app, opening its link or installing it takes a `held_phone`, which
//   only `phone_work::hold` makes, by taking the phone's exchange permit, and only while the
//   dashboard is still there. Its frames are posted or offered, never waited for, so a
//   dashboard that stops reading cannot keep the phone from the others; and once the phone
//   has gone they are dropped. While it lives, its work's waiting send throws.
//
//   awaitable<void> body(phone_work work, ...) {
//     co_await work.queue(frame);                 // waits for room: the permit is not held
//     auto held = co_await work.hold();           // none: the dashboard went meanwhile
//     if (!held) co_return;
//     held->post(frame);                          // never waits; dropped once the phone went
//   }

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/json_text.hpp"
#include "core/outcome.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

class held_phone;

// Which handle of the slot records a phone task, so that the phone's clean-up stops it.
enum class phone_task_kind {
  // The slot's test task, naming the dashboard that asked: the newest on-phone test.
  on_phone_test,
  // The slot's link work, every one of which the clean-up aborts: the companion set-ups and
  // the Wi-Fi tasks.
  link_work,
  // The slot's installs: a dashboard's "install_app", which the clean-up aborts wherever it
  // waits. (Its install step is recorded as the slot's test task: held_phone::start_install.)
  dashboard_install,
};

// What a phone task works with before it holds the phone, and between two turns.
class phone_work {
 public:
  phone_work(phone_work&& other);
  phone_work(const phone_work&) = delete;
  phone_work& operator=(const phone_work&) = delete;
  phone_work& operator=(phone_work&&) = delete;
  ~phone_work() = default;

  const std::string& udid() const { return udid_; }
  const agent_services& services() const { return *conn_.services; }
  ios::tool_runner& tools() const { return conn_.tools(); }
  const phone_task_timing& timing() const { return conn_.timing(); }

  // Whether the phone went away since the task started.
  bool phone_gone() const { return slot_->vanished_since(presence_); }
  // Whether the dashboard the task reports to has gone.
  bool dashboard_gone() const { return conn_.sender.connection_closed(); }

  // Waits for room in the dashboard's queue. Never while the phone is held: that is a fault of
  // the task, and throws.
  awaitable<void> queue(const core::json& frame) const;

  // Takes the phone's exchange permit, waiting for it; none when the dashboard went meanwhile
  // (nothing is started for it). One held_phone at a time.
  awaitable<std::optional<held_phone>> hold();
  // The same without waiting: none when another task holds the phone, too.
  std::optional<held_phone> try_hold();

  // Looks at the slot under the field's lock, which is released at once.
  awaitable<bool> has_link() const;
  awaitable<std::uint64_t> link_generation() const;

 private:
  friend struct phone_task_start;
  friend struct phone_internals;
  friend class held_phone;
  phone_work(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot, std::string udid);
  void check_not_held(const char* what) const;

  dashboard_connection conn_;
  std::shared_ptr<DeviceSlot> slot_;
  std::string udid_;
  std::uint64_t presence_;
  bool held_ = false;
};

// The phone's link, locked for one exchange. Frames are still only posted or offered.
class link_lock {
 public:
  bool linked() const { return guard_->has_value(); }
  CompanionClient& client() const { return **guard_; }
  // Drops the link, closing its connection: the slot has none until the next opening.
  void close() { guard_->reset(); }

 private:
  friend class held_phone;
  explicit link_lock(companion_cell::guard g) : guard_(std::move(g)) {}
  companion_cell::guard guard_;
};

// Reports for a task that works for a holder of the phone (the install step), with its own
// copy of what it needs: it may end after its starter.
class phone_reporter {
 public:
  // For the phone of `slot`, as present now.
  phone_reporter(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot, std::string udid)
      : phone_reporter(std::move(conn), slot, std::move(udid), slot->presence()) {}

  const std::string& udid() const { return udid_; }
  ios::tool_runner& tools() const { return conn_.tools(); }
  const phone_task_timing& timing() const { return conn_.timing(); }
  const std::string& backend_base_url() const { return conn_.backend_base_url; }
  const std::string& token() const { return conn_.token; }
  bool phone_gone() const { return slot_->vanished_since(presence_); }
  void post(const core::json& frame) const;
  void offer(const core::json& frame) const;

 private:
  friend class held_phone;
  phone_reporter(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot, std::string udid, std::uint64_t presence)
      : conn_(std::move(conn)), slot_(std::move(slot)), udid_(std::move(udid)), presence_(presence) {}
  dashboard_connection conn_;
  std::shared_ptr<DeviceSlot> slot_;
  std::string udid_;
  std::uint64_t presence_;
};

// The phone's exchange permit, held by one task: what that task may do with the phone.
class held_phone {
 public:
  held_phone(held_phone&& other) noexcept;
  held_phone(const held_phone&) = delete;
  held_phone& operator=(const held_phone&) = delete;
  held_phone& operator=(held_phone&&) = delete;
  ~held_phone();

  const std::string& udid() const { return work_->udid(); }
  const agent_services& services() const { return work_->services(); }
  ios::tool_runner& tools() const { return work_->tools(); }
  const phone_task_timing& timing() const { return work_->timing(); }
  const std::string& backend_base_url() const { return work_->conn_.backend_base_url; }
  const std::string& token() const { return work_->conn_.token; }

  bool phone_gone() const { return work_->phone_gone(); }
  bool dashboard_gone() const { return work_->dashboard_gone(); }

  // Never waits: the frame takes its place in line behind the sends already waiting
  // (FrameSender::post). Dropped once the phone has gone.
  void post(const core::json& frame) const;
  // Never waits, and dropped when the queue is full too: progress, which the next replaces.
  void offer(const core::json& frame) const;

  // Locks the phone's link for one exchange.
  awaitable<link_lock> lock_link() const;

  // Starts the install step as a task of its own, recorded as the phone's test task so that
  // the phone's clean-up stops it, and gives its end. Its reporter outlives this hold.
  awaitable<core::join_handle<core::outcome<std::string>>> start_install(awaitable<core::outcome<std::string>> task,
                                                                          std::string name) const;
  phone_reporter reporter() const;

  // Gives the permit back before the end of the scope; the value is spent.
  void release();

 private:
  friend class phone_work;
  friend struct phone_internals;
  held_phone(phone_work& work, core::async_semaphore::permit permit);

  phone_work* work_;
  core::async_semaphore::permit permit_;
};

// The door the seams' dispatchers and the link's frames use to reach what a phone task may not:
// the raw slot, connection and presence. Nothing else goes through it.
struct phone_internals {
  static const dashboard_connection& connection(const phone_work& w) { return w.conn_; }
  static const dashboard_connection& connection(const held_phone& h) { return h.work_->conn_; }
  static const std::shared_ptr<DeviceSlot>& slot(const phone_work& w) { return w.slot_; }
  static const std::shared_ptr<DeviceSlot>& slot(const held_phone& h) { return h.work_->slot_; }
  static std::uint64_t presence(const held_phone& h) { return h.work_->presence_; }
};

// Records a started task's handle in the slot, per its kind; then, when the phone's clean-up
// ran after `presence` was read and so before the handle was there to be found, aborts it.
awaitable<void> record_phone_task(phone_task_kind kind, DeviceSlot& slot, const core::abort_handle& handle,
                                  core::FrameSender::connection_key owner, std::uint64_t presence);

struct phone_task_start {
  template <class... Params>
  static awaitable<std::optional<core::joinable_task<void>>> start(phone_task_kind kind, dashboard_connection conn,
                                                                   std::shared_ptr<DeviceSlot> slot, std::string udid,
                                                                   std::string name,
                                                                   awaitable<void> (*body)(phone_work, Params...),
                                                                   Params... args) {
    if (conn.sender.connection_closed()) co_return std::nullopt;
    phone_work work(conn, slot, std::move(udid));
    const std::uint64_t presence = work.presence_;
    auto task = core::spawn_joinable(conn.executor(), body(std::move(work), std::move(args)...), std::move(name));
    co_await record_phone_task(kind, *slot, task.handle, conn.sender.connection(), presence);
    co_return task;
  }
};

// Starts `body` as a phone task of `kind` for the phone `udid` of `slot`, with its arguments,
// and returns once its handle is recorded: its abort handle and its end. None, and nothing
// started, when the dashboard has gone.
template <class... Params>
awaitable<std::optional<core::joinable_task<void>>> start_phone_task(phone_task_kind kind, const dashboard_connection& conn,
                                                                     std::shared_ptr<DeviceSlot> slot, std::string udid,
                                                                     std::string name,
                                                                     awaitable<void> (*body)(phone_work, Params...),
                                                                     std::type_identity_t<Params>... args) {
  return phone_task_start::start<Params...>(kind, conn, std::move(slot), std::move(udid), std::move(name), body,
                                            std::move(args)...);
}

// Waits for a started phone task to end. Aborting the waiter aborts the task.
awaitable<void> wait_for_phone_task(std::optional<core::joinable_task<void>> task);

// Starts it and waits for its end, as one step of the caller.
template <class... Params>
awaitable<void> run_phone_task(phone_task_kind kind, dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                               std::string udid, std::string name, awaitable<void> (*body)(phone_work, Params...),
                               std::type_identity_t<Params>... args) {
  co_await wait_for_phone_task(co_await phone_task_start::start<Params...>(
      kind, conn, std::move(slot), std::move(udid), std::move(name), body, std::move(args)...));
}

}  // namespace zavrik_agent::ws_server

#include "ws_server/held_phone.hpp"

#include <stdexcept>
#include <utility>

#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {

phone_work::phone_work(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot, std::string udid)
    : conn_(std::move(conn)), slot_(std::move(slot)), udid_(std::move(udid)), presence_(slot_->presence()) {}

phone_work::phone_work(phone_work&& other)
    : conn_(std::move(other.conn_)),
      slot_(std::move(other.slot_)),
      udid_(std::move(other.udid_)),
      presence_(other.presence_) {
  // A held_phone points at its work: the work stays where it is while held.
  if (other.held_) throw std::logic_error("phone_work moved while its phone is held");
}

void phone_work::check_not_held(const char* what) const {
  if (held_) throw std::logic_error(std::string(what) + " while the phone is held");
}

awaitable<void> phone_work::queue(const core::json& frame) const {
  // Waiting for room while holding the phone would let one dashboard that stops reading keep
  // the phone from every other.
  check_not_held("a frame waited for room");
  co_await queue_frame(conn_.sender, frame);
}

awaitable<std::optional<held_phone>> phone_work::hold() {
  check_not_held("the phone was held twice");
  auto permit = co_await slot_->exchange_permit.acquire();
  // A dashboard that went while this waited gets nothing started for it.
  if (dashboard_gone()) co_return std::nullopt;
  co_return held_phone(*this, std::move(permit));
}

std::optional<held_phone> phone_work::try_hold() {
  check_not_held("the phone was held twice");
  if (dashboard_gone()) return std::nullopt;
  auto permit = slot_->exchange_permit.try_acquire();
  if (!permit) return std::nullopt;
  return held_phone(*this, std::move(*permit));
}

awaitable<bool> phone_work::has_link() const {
  auto link = co_await slot_->companion.lock();
  co_return link->has_value();
}

awaitable<std::uint64_t> phone_work::link_generation() const {
  auto generation = co_await slot_->generation.lock();
  co_return *generation;
}

held_phone::held_phone(phone_work& work, core::async_semaphore::permit permit)
    : work_(&work), permit_(std::move(permit)) {
  work_->held_ = true;
}

held_phone::held_phone(held_phone&& other) noexcept
    : work_(std::exchange(other.work_, nullptr)), permit_(std::move(other.permit_)) {}

held_phone::~held_phone() { release(); }

void held_phone::release() {
  if (!work_) return;
  permit_.release();
  work_->held_ = false;
  work_ = nullptr;
}

void held_phone::post(const core::json& frame) const {
  if (work_->phone_gone()) return;
  post_frame(work_->conn_.sender, frame);
}

void held_phone::offer(const core::json& frame) const {
  if (work_->phone_gone()) return;
  offer_frame(work_->conn_.sender, frame);
}

awaitable<link_lock> held_phone::lock_link() const { co_return link_lock(co_await work_->slot_->companion.lock()); }

phone_reporter held_phone::reporter() const {
  return phone_reporter(work_->conn_, work_->slot_, work_->udid_, work_->presence_);
}

awaitable<core::join_handle<core::outcome<std::string>>> held_phone::start_install(
    awaitable<core::outcome<std::string>> task, std::string name) const {
  auto started = core::spawn_joinable(work_->conn_.executor(), std::move(task), std::move(name));
  // The install belongs to no dashboard's watcher: any watcher that loses the phone stops it.
  co_await record_phone_task(phone_task_kind::on_phone_test, *work_->slot_, started.handle, {}, work_->presence_);
  co_return started.end;
}

void phone_reporter::post(const core::json& frame) const {
  if (phone_gone()) return;
  post_frame(conn_.sender, frame);
}

void phone_reporter::offer(const core::json& frame) const {
  if (phone_gone()) return;
  offer_frame(conn_.sender, frame);
}

awaitable<void> record_phone_task(phone_task_kind kind, DeviceSlot& slot, const core::abort_handle& handle,
                                  core::FrameSender::connection_key owner, std::uint64_t presence) {
  switch (kind) {
    case phone_task_kind::on_phone_test: {
      // The newest replaces the previous handle, whose task keeps running.
      *co_await slot.test_task.lock() = slot_task(handle, std::move(owner));
      break;
    }
    case phone_task_kind::link_work: {
      auto work = co_await slot.setups.lock();
      std::erase_if(*work, [](const core::abort_handle& h) { return h.finished(); });
      work->push_back(handle);
      break;
    }
    case phone_task_kind::dashboard_install: {
      auto installs = co_await slot.installs.lock();
      std::erase_if(*installs, [](const core::abort_handle& h) { return h.finished(); });
      installs->push_back(handle);
      break;
    }
  }
  // A clean-up that ran before the handle was recorded did not see it.
  if (slot.vanished_since(presence)) handle.abort();
}

awaitable<void> wait_for_phone_task(std::optional<core::joinable_task<void>> task) {
  if (!task) co_return;
  struct abort_on_unwind {
    const core::abort_handle& handle;
    bool ended = false;
    ~abort_on_unwind() {
      if (!ended) handle.abort();
    }
  } waiter{task->handle};
  (void)co_await task->end.wait();
  waiter.ended = true;
}

}  // namespace zavrik_agent::ws_server

#pragma once
// One device listing in flight at a time, shared by everyone who asks for the phones while it
// runs.
//
// A listing runs several tools for every phone, one phone after another. A dashboard that
// connects asks for the phones twice at once (its "list_devices" and its watcher's first
// cycle), and every further dashboard's watcher lists on its own: run side by side, those
// listings multiply the tools' work and, on a busy machine, the technician's wait. A request
// made while a listing runs therefore joins it and gets its result; a request made after it has
// ended starts a new one, so a result never outlives the listing that made it.
//
// The listing runs as a task of its own, not inside any caller: a caller that stops waiting
// (its dashboard gone, its task aborted) leaves it running for the others.

#include <functional>
#include <memory>
#include <vector>

#include "core/asio.hpp"
#include "ios/lockdown/macos/device_info.hpp"

namespace zavrik_agent::ws_server {

// How recent the records a caller gets must be.
enum class listing_age {
  // Those of the listing in flight, when there is one: it began at most one listing before the
  // request, and a phone it missed is seen by the next one.
  in_flight,
  // Every phone read after the request: for a caller whose phone has just changed (paired), so
  // that a record read before the change cannot stand for it. Such a caller joins a listing
  // only until it reads its first phone; after that it starts one of its own, which then is the
  // one in flight for everyone who asks later.
  read_after_request,
};

class shared_listing {
 public:
  using devices = std::vector<ios::lockdown::macos::DeviceInfo>;
  // Runs one listing. `stop` is asked before each phone; once it says yes, the listing may end
  // there with the records read so far.
  using lister = std::function<awaitable<devices>(std::function<bool()> stop)>;

  // The listing's own task and its bookkeeping run on a strand beneath `ex`. Unless `shared`,
  // every caller gets a listing of its own (a test knob: see app/config.hpp).
  explicit shared_listing(asio::any_io_executor ex, bool shared = true);

  // The phones, as the listing in flight finds them; when none is in flight (or, for `age`
  // read_after_request, the one in flight has begun reading phones), a new one is started with
  // `run`. A joiner's `run` is not used, so everyone who shares one of these must list the same
  // phones the same way.
  //
  // `stop`, when given, is this caller's own check, asked before each phone of the listing. It
  // must answer at once without waiting, from any thread. Once it says yes, the caller stops
  // waiting and gets no record (a listing cut short is no listing); the listing goes on for the
  // others, and ends before its next phone once every caller has stopped. A caller aborted while
  // it waits leaves in the same way, and when it was the last one the listing is aborted.
  awaitable<devices> list(lister run, std::function<bool()> stop = {}, listing_age age = listing_age::in_flight);

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace zavrik_agent::ws_server

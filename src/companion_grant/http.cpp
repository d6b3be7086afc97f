#include "companion_grant/http.hpp"

#include <openssl/ssl.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "companion_grant/ca_bundle.hpp"
#include "companion_grant/curl_api.hpp"
#include "core/runtime.hpp"

namespace zavrik_agent::companion_grant {
namespace {

// The threads of the requests under way, one each. A finished thread is joined by the next
// start; at exit the requests still running are told to stop and given a moment to do so, so
// that none is left inside libcurl or OpenSSL while the process tears them down.
class request_threads {
 public:
  static request_threads& get() {
    // OpenSSL is set up first: its exit clean-up, registered then, runs after the guard's.
    static const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
    (void)openssl_ready;
    // Never destroyed: a thread that outlives the wait at exit still finds its mutex.
    static request_threads* const threads = new request_threads;
    static const struct exit_guard {
      ~exit_guard() { threads->shut_down(); }
    } guard;
    return *threads;
  }

  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Starts `body` on a new thread; a text when no thread could be made.
  std::optional<std::string> start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    reap_locked();
    auto it = threads_.emplace(threads_.end());
    try {
      it->thread = std::thread([this, it, body = std::move(body)] {
        body();
        std::lock_guard done(mutex_);
        it->finished = true;
        finished_.notify_all();
      });
    } catch (const std::system_error& e) {
      threads_.erase(it);
      return std::string("cannot start the request's thread: ") + e.what();
    }
    return std::nullopt;
  }

  void shut_down() {
    stopping_ = true;
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, std::chrono::seconds(3), [&] {
      for (const auto& e : threads_) {
        if (!e.finished) return false;
      }
      return true;
    });
    // One still inside a call that cannot be interrupted is left to the process's end (its entry
    // stays: the thread marks it when done). A second call (the agent's stop, then the exit-time
    // guard) leaves alone what the first one joined or detached.
    for (auto& e : threads_) {
      if (!e.thread.joinable()) continue;
      if (e.finished) e.thread.join(); else e.thread.detach();
    }
  }

 private:
  struct entry {
    std::thread thread;
    bool finished = false;
  };

  void reap_locked() {
    // A finished thread has nothing left but its return: the join is immediate.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished) {
        if (it->thread.joinable()) it->thread.join();  // not one that `shut_down` detached
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  std::list<entry> threads_;
  std::atomic<bool> stopping_{false};
};

struct url_cleanup {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
using url_ptr = std::unique_ptr<CURLU, url_cleanup>;

// Scheme, host and port (the scheme's default when none is written), as libcurl reads a URL.
struct url_origin {
  std::string scheme, host, port;
  bool operator==(const url_origin&) const = default;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl().url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl().free(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<url_origin> origin_of(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME, 0);
  auto host = url_part(u, CURLUPART_HOST, 0);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return url_origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// The origin of a request's URL, parsed with the flags libcurl itself uses for it.
std::optional<url_origin> request_origin(const std::string& url) {
  url_ptr u(curl().url());
  if (!u || curl().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return origin_of(u.get());
}

// The origin a Location header leads to from `current`, resolved as libcurl resolves it to follow.
std::optional<url_origin> redirect_origin(const char* current, const std::string& location) {
  url_ptr u(curl().url());
  if (!u || !current || curl().url_set(u.get(), CURLUPART_URL, current, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl().url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return origin_of(u.get());
}

struct transfer {
  CURL* easy = nullptr;
  http_body_sink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // Set for a request with a body: redirects must stay there.
  std::optional<url_origin> pinned_origin;
  bool status_reported = false;
  std::optional<std::string> location;  // the first Location of the current header block
  bool final_headers = false;  // the headers of a reply that is not followed further have ended
  bool redirect_refused = false;
  std::optional<std::string> sink_error;
  // The progress watch: `floor_bytes` must move within each `stall_limit`. The count (header
  // bytes included) and the time at which it last rose by the floor since the mark before.
  std::chrono::steady_clock::duration stall_limit{};
  curl_off_t floor_bytes = 1;
  curl_off_t header_bytes = 0;
  curl_off_t mark = 0;
  std::chrono::steady_clock::time_point mark_time;
  bool stalled = false;

  long response_code() const {
    long code = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  bool report_status() {
    if (status_reported) return true;
    status_reported = true;
    sink_error = sink->on_status(response_code());
    return !sink_error;
  }

  // A redirect is let through when nothing pins the request, or when it stays at the origin.
  bool redirect_allowed() const {
    if (!pinned_origin) return true;
    char* current = nullptr;
    curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    auto target = redirect_origin(current, *location);
    return target && *target == *pinned_origin;
  }
};

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The value of a header line as libcurl copies it: blanks around it dropped.
std::string header_value(std::string_view line, std::size_t name_length) {
  line.remove_prefix(name_length);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return std::string(line);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  t->header_bytes += static_cast<curl_off_t>(size * n);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->location.reset();
    t->final_headers = false;
  } else if (starts_with_nocase(line, "location:")) {
    // libcurl follows the first one, and only one with a value.
    std::string value = header_value(line, 9);
    if (!t->location && !value.empty()) t->location = std::move(value);
  } else if (line == "\r\n" || line == "\n") {
    long code = t->response_code();
    bool followed = code >= 300 && code < 400 && t->location;
    if (followed && !t->redirect_allowed()) {
      t->redirect_refused = true;
      return 0;  // ends the transfer before libcurl follows
    }
    t->final_headers = code >= 200 && !followed;
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  if (!t->report_status()) return 0;
  t->sink_error = t->sink->on_chunk(std::string_view(data, size * n));
  return t->sink_error ? 0 : size * n;
}

// Called about once a second at least, connecting included, and as data moves.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<transfer*>(user);
  if (t->cancel->load() || request_threads::get().stopping()) return 1;
  auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = t->header_bytes + down + up;
  // A count that fell is a redirect's next request starting afresh: progress too.
  if (moved - t->mark >= t->floor_bytes || moved < t->mark) {
    t->mark = moved;
    t->mark_time = now;
  } else if (now - t->mark_time >= t->stall_limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct easy_cleanup {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct slist_cleanup {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

bool is_header_safe(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// libcurl's TLS-context hook: the bundle's CAs join the context's store.
CURLcode add_extra_cas_hook(CURL*, void* ssl_ctx, void* user) {
  add_extra_cas(ssl_ctx, *static_cast<const extra_cas*>(user));
  return CURLE_OK;
}

// Every way a request ends, in one shape.
http_outcome ended(http_outcome::kind what, std::string text = {}, long status = 0) {
  return http_outcome{what, status, std::move(text)};
}

}  // namespace

http_outcome perform_http(const http_request& request, http_body_sink& sink, const std::atomic<bool>& cancel) {
  using kind = http_outcome::kind;
  std::unique_ptr<CURL, easy_cleanup> easy(curl().ready ? curl().easy_init() : nullptr);
  if (!easy) return ended(kind::no_client, "the HTTP client could not be initialised");
  extra_cas cas = load_extra_cas();
  if (cas.error) return ended(kind::no_client, *cas.error);
  // A token that would break the header line is never sent.
  if (!is_header_safe(request.bearer_token)) return ended(kind::no_reply, "the bearer token is not a valid header value");

  transfer t;
  t.easy = easy.get();
  t.sink = &sink;
  t.cancel = &cancel;
  if (request.json_body) {
    t.pinned_origin = request_origin(request.url);
    // As libcurl itself would end it: a URL it cannot read is a request never sent.
    if (!t.pinned_origin) return ended(kind::no_reply, "the URL could not be read");
  }
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, slist_cleanup> headers;
  auto add_header = [&](const std::string& h) {
    curl_slist* next = curl().slist_append(headers.get(), h.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool headers_ok = add_header("Authorization: Bearer " + request.bearer_token);
  if (request.json_body) headers_ok = headers_ok && add_header("Content-Type: application/json");
  // No "Expect: 100-continue" round trip for a body.
  headers_ok = headers_ok && add_header("Expect:");
  if (!headers_ok) return ended(kind::no_client, "out of memory");

  CURL* c = easy.get();
  const auto setopt = curl().easy_setopt;
  bool ok = setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  setopt(c, CURLOPT_NOSIGNAL, 1L);
  setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The bearer header stays with the origin it was meant for.
  setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A dead peer (a hung server, a connection left half-open by a change of network) ends the
  // request once nothing has moved for the stall limit, a trickling one once less than the
  // floor has (the progress callback watches both); connecting has the same bound.
  const long stall = std::max(1L, static_cast<long>(request.stall_limit.count()));
  t.stall_limit = std::chrono::seconds(stall);
  t.floor_bytes = static_cast<curl_off_t>(std::clamp<std::uint64_t>(request.floor_bytes, 1, std::uint64_t{1} << 40));
  setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
  // A peer that keeps just above the floor still ends by the deadline, where there is one.
  if (request.deadline) {
    setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(request.deadline->count() * 1000)));
  }
  setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    const std::string& body = request.json_body ? *request.json_body : std::string();
    setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    setopt(c, CURLOPT_HTTPGET, 1L);
  }
  setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  setopt(c, CURLOPT_HEADERDATA, &t);
  setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  setopt(c, CURLOPT_WRITEDATA, &t);
  setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  setopt(c, CURLOPT_XFERINFODATA, &t);
  setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!cas.certs.empty()) {
    bool hooked = false;
    if (curl().ca_route == extra_ca_route::ssl_ctx_hook) {
      setopt(c, CURLOPT_SSL_CTX_DATA, &cas);
      hooked = setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_cas_hook) == CURLE_OK;
    }
    // Any other TLS library trusts the bundle alone.
    if (!hooked) setopt(c, CURLOPT_CAINFO, cas.path->c_str());
  }
  if (!ok) return ended(kind::no_client, "the URL could not be set");

  t.mark_time = std::chrono::steady_clock::now();
  CURLcode rc = curl().easy_perform(c);
  if (cancel.load()) return ended(kind::cancelled);
  if (t.redirect_refused) return ended(kind::no_reply, "a redirect away from the request's origin was refused");
  if (t.sink_error) return ended(kind::sink_failed, *t.sink_error, t.response_code());
  if (rc == CURLE_OK) {
    if (!t.report_status()) return ended(kind::sink_failed, *t.sink_error, t.response_code());
    return ended(kind::done, {}, t.response_code());
  }
  std::string client_text = error_buffer[0] ? std::string(error_buffer) : std::string(curl().easy_strerror(rc));
  if (t.stalled) {
    client_text = t.floor_bytes <= 1 ? "the transfer stalled: nothing moved for " + std::to_string(stall) + " s"
                                     : "the transfer stalled: fewer than " + std::to_string(t.floor_bytes) +
                                           " bytes moved in " + std::to_string(stall) + " s";
  }
  // Once the final reply's headers are in, a failure is the body's; before, there was no reply.
  if (t.status_reported || t.final_headers) return ended(kind::body_error, std::move(client_text), t.response_code());
  return ended(kind::no_reply, std::move(client_text));
}

void end_requests() { request_threads::get().shut_down(); }

awaitable<http_outcome> run_http(http_request request, std::shared_ptr<http_body_sink> sink) {
  // What the request's thread owns; the caller reads `out` once `done` is seen.
  struct state {
    http_request request;
    std::shared_ptr<http_body_sink> sink;
    std::atomic<bool> cancel{false};
    http_outcome out;
    std::atomic<bool> done{false};
  };
  auto st = std::make_shared<state>();
  st->request = std::move(request);
  st->sink = std::move(sink);

  auto failed_to_start = [](std::string text) {
    http_outcome out;
    out.what = http_outcome::kind::no_client;
    out.text = std::move(text);
    return out;
  };
  auto pipe = core::detail::make_wake_pipe();
  if (!pipe) co_return failed_to_start(pipe.error_code.message());
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, pipe.read_fd);
  auto not_started = request_threads::get().start([st, fd = pipe.write_fd] {
    try {
      st->out = perform_http(st->request, *st->sink, st->cancel);
    } catch (const std::exception& e) {
      st->out = http_outcome{http_outcome::kind::no_client, 0, e.what()};
    }
    // The thread's last use of the sink: from now on it is the caller's alone (or, when the
    // caller is gone, it is freed here).
    st->sink.reset();
    st->done.store(true, std::memory_order_release);
    core::detail::signal_wake_pipe(fd);  // closes it
  });
  if (not_started) {
    ::close(pipe.write_fd);
    co_return failed_to_start(*not_started);
  }

  // A caller that unwinds tells the request to stop rather than leave it running unseen.
  struct stop_on_unwind {
    std::shared_ptr<state> st;
    bool finished = false;
    ~stop_on_unwind() {
      if (!finished) st->cancel = true;
    }
  } guard{st};
  // The byte is never read: once written, the socket stays readable.
  do {
    co_await wake.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
  } while (!st->done.load(std::memory_order_acquire));
  guard.finished = true;
  co_return std::move(st->out);
}

}  // namespace zavrik_agent::companion_grant

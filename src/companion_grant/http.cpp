#include "companion_grant/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

#include "core/env.hpp"
#include "core/runtime.hpp"

namespace zavrik_agent::companion_grant {
namespace {

// libcurl is loaded on the first request rather than linked: with the libraries it pulls in
// (TLS, Kerberos, LDAP, SSH…) it costs every start some 10 ms, for a client that only the app
// installs use. It is set up once, on first use; OpenSSL beneath it is already set up by then
// (the blocking pool, where requests run, sets it up before its first thread starts).
struct curl_api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  extra_ca_route ca_route = extra_ca_route::ca_file;
  bool ready = false;
};

template <class F>
bool bind_symbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

curl_api load_curl() {
  curl_api api;
  // The libcurl the build found comes first, by its path; the names the loader searches for are
  // the fallback (on a Mac the last of them is Apple's, whose TLS is not this OpenSSL).
  constexpr const char* names[] = {
#if defined(ZAVRIK_LIBCURL_PATH)
      ZAVRIK_LIBCURL_PATH,
#endif
#if defined(__APPLE__)
      "libcurl.4.dylib", "/usr/lib/libcurl.4.dylib",
#else
      "libcurl.so.4",
#endif
  };
  void* lib = nullptr;
  for (const char* name : names) {
    if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
  }
  if (!lib) return api;  // stays loaded for the life of the process once found
  bool bound = bind_symbol(lib, "curl_global_init", api.global_init) &&
               bind_symbol(lib, "curl_easy_init", api.easy_init) &&
               bind_symbol(lib, "curl_easy_cleanup", api.easy_cleanup) &&
               bind_symbol(lib, "curl_easy_setopt", api.easy_setopt) &&
               bind_symbol(lib, "curl_easy_perform", api.easy_perform) &&
               bind_symbol(lib, "curl_easy_getinfo", api.easy_getinfo) &&
               bind_symbol(lib, "curl_easy_strerror", api.easy_strerror) &&
               bind_symbol(lib, "curl_slist_append", api.slist_append) &&
               bind_symbol(lib, "curl_slist_free_all", api.slist_free_all) &&
               bind_symbol(lib, "curl_version_info", api.version_info) &&
               bind_symbol(lib, "curl_url", api.url) && bind_symbol(lib, "curl_url_set", api.url_set) &&
               bind_symbol(lib, "curl_url_get", api.url_get) && bind_symbol(lib, "curl_url_cleanup", api.url_cleanup) &&
               bind_symbol(lib, "curl_free", api.free);
  api.ready = bound && api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (api.ready) {
    const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
    std::optional<std::string_view> tls;
    if (info && info->ssl_version) tls = info->ssl_version;
    api.ca_route = choose_extra_ca_route(tls, OpenSSL_version(OPENSSL_VERSION));
  }
  return api;
}

const curl_api& curl() {
  static const curl_api api = load_curl();
  return api;
}

struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;

// The certificates of SSL_CERT_FILE: none when it is unset or empty, a failure text when it
// names nothing readable.
struct extra_cas {
  std::optional<std::string> path;
  std::vector<x509_ptr> certs;
  std::optional<std::string> error;
};

extra_cas load_extra_cas() {
  extra_cas out;
  auto path = core::env_bytes("SSL_CERT_FILE");
  if (!path || path->empty()) return out;
  out.path = *path;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path->c_str(), "r"), BIO_free);
  if (!bio) {
    out.error = "SSL_CERT_FILE " + *path + ": file not readable";
    return out;
  }
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.certs.emplace_back(x);
  ERR_clear_error();  // the end of the file reads as an error
  if (out.certs.empty()) out.error = "SSL_CERT_FILE " + *path + ": no PEM certificate in it";
  return out;
}

CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  auto* cas = static_cast<extra_cas*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& c : cas->certs) {
    // A certificate already in the store is not an error.
    X509_STORE_add_cert(store, c.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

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
    // One still inside a call that cannot be interrupted is left to the process's end.
    for (auto& e : threads_) {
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
        it->thread.join();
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
  // The stall watch: the bytes moved so far, and when that last changed (or a header arrived).
  std::chrono::steady_clock::duration stall_limit{};
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_move;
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
  t->last_move = std::chrono::steady_clock::now();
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
  if (down + up != t->moved) {
    t->moved = down + up;
    t->last_move = now;
  } else if (now - t->last_move >= t->stall_limit) {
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

// "3.0" of "OpenSSL/3.0.11" or "OpenSSL 3.0.11 …": the major and minor release after `prefix`.
std::optional<std::pair<unsigned, unsigned>> openssl_release(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  unsigned parts[2] = {0, 0};
  for (unsigned& part : parts) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      part = part * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    if (&part == &parts[0]) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  return std::pair{parts[0], parts[1]};
}

}  // namespace

extra_ca_route choose_extra_ca_route(std::optional<std::string_view> curl_ssl_version, std::string_view linked_openssl) {
  if (!curl_ssl_version) return extra_ca_route::ca_file;
  // The back-end in use: the one word not in parentheses.
  std::optional<std::string_view> active;
  std::string_view rest = *curl_ssl_version;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (word.empty() || word.starts_with('(')) continue;
    if (active) return extra_ca_route::ca_file;  // two candidates: not sure which
    active = word;
  }
  if (!active) return extra_ca_route::ca_file;
  auto theirs = openssl_release(*active, "OpenSSL/");
  auto ours = openssl_release(linked_openssl, "OpenSSL ");
  return theirs && ours && *theirs == *ours ? extra_ca_route::ssl_ctx_hook : extra_ca_route::ca_file;
}

http_outcome perform_http(const http_request& request, http_body_sink& sink, const std::atomic<bool>& cancel) {
  http_outcome out;
  std::unique_ptr<CURL, easy_cleanup> easy(curl().ready ? curl().easy_init() : nullptr);
  if (!easy) {
    out.what = http_outcome::kind::no_client;
    out.text = "the HTTP client could not be initialised";
    return out;
  }
  extra_cas cas = load_extra_cas();
  if (cas.error) {
    out.what = http_outcome::kind::no_client;
    out.text = *cas.error;
    return out;
  }
  // A token that would break the header line is never sent.
  if (!is_header_safe(request.bearer_token)) {
    out.what = http_outcome::kind::no_reply;
    out.text = "the bearer token is not a valid header value";
    return out;
  }

  transfer t;
  t.easy = easy.get();
  t.sink = &sink;
  t.cancel = &cancel;
  if (request.json_body) {
    t.pinned_origin = request_origin(request.url);
    if (!t.pinned_origin) {
      // As libcurl itself would end it: a URL it cannot read is a request never sent.
      out.what = http_outcome::kind::no_reply;
      out.text = "the URL could not be read";
      return out;
    }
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
  if (!headers_ok) {
    out.what = http_outcome::kind::no_client;
    out.text = "out of memory";
    return out;
  }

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
  // request once nothing has moved for the stall limit (the progress callback watches it);
  // connecting has the same bound.
  const long stall = std::max(1L, static_cast<long>(request.stall_limit.count()));
  t.stall_limit = std::chrono::seconds(stall);
  setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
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
      hooked = setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_cas) == CURLE_OK;
    }
    // Any other TLS library trusts the bundle alone.
    if (!hooked) setopt(c, CURLOPT_CAINFO, cas.path->c_str());
  }
  if (!ok) {
    out.what = http_outcome::kind::no_client;
    out.text = "the URL could not be set";
    return out;
  }

  t.last_move = std::chrono::steady_clock::now();
  CURLcode rc = curl().easy_perform(c);
  auto client_text = [&] {
    if (t.stalled) return "the transfer stalled: nothing moved for " + std::to_string(stall) + " s";
    return error_buffer[0] ? std::string(error_buffer) : std::string(curl().easy_strerror(rc));
  };
  if (cancel.load()) {
    out.what = http_outcome::kind::cancelled;
    return out;
  }
  if (t.redirect_refused) {
    out.what = http_outcome::kind::no_reply;
    out.text = "a redirect away from the request's origin was refused";
    return out;
  }
  if (t.sink_error) {
    out.what = http_outcome::kind::sink_failed;
    out.status = t.response_code();
    out.text = *t.sink_error;
    return out;
  }
  if (rc == CURLE_OK) {
    if (!t.report_status()) {
      out.what = http_outcome::kind::sink_failed;
      out.text = *t.sink_error;
    }
    out.status = t.response_code();
    return out;
  }
  if (t.status_reported || t.final_headers) {
    out.what = http_outcome::kind::body_error;
    out.status = t.response_code();
  } else {
    out.what = http_outcome::kind::no_reply;
  }
  out.text = client_text();
  return out;
}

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

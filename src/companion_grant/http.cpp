#include "companion_grant/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <vector>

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
  bool ready = false;
};

template <class F>
bool bind_symbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

curl_api load_curl() {
  curl_api api;
#if defined(__APPLE__)
  constexpr const char* names[] = {"libcurl.4.dylib", "/usr/lib/libcurl.4.dylib"};
#else
  constexpr const char* names[] = {"libcurl.so.4"};
#endif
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
               bind_symbol(lib, "curl_slist_free_all", api.slist_free_all);
  api.ready = bound && api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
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
  const char* path = std::getenv("SSL_CERT_FILE");
  if (!path || !*path) return out;
  out.path = path;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path, "r"), BIO_free);
  if (!bio) {
    out.error = std::string("SSL_CERT_FILE ") + path + ": file not readable";
    return out;
  }
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.certs.emplace_back(x);
  ERR_clear_error();  // the end of the file reads as an error
  if (out.certs.empty()) out.error = std::string("SSL_CERT_FILE ") + path + ": no PEM certificate in it";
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

struct transfer {
  CURL* easy = nullptr;
  http_body_sink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool status_reported = false;
  bool location_in_block = false;
  bool final_headers = false;  // the headers of a reply that is not followed further have ended
  std::optional<std::string> sink_error;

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

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->location_in_block = false;
    t->final_headers = false;
  } else if (starts_with_nocase(line, "location:")) {
    t->location_in_block = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = t->response_code();
    bool followed = code >= 300 && code < 400 && t->location_in_block;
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

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  return t->cancel->load() ? 1 : 0;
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

}  // namespace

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
    setopt(c, CURLOPT_SSL_CTX_DATA, &cas);
    if (setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_cas) != CURLE_OK) {
      // A TLS library without that hook: the bundle alone is trusted then.
      setopt(c, CURLOPT_CAINFO, cas.path->c_str());
    }
  }
  if (!ok) {
    out.what = http_outcome::kind::no_client;
    out.text = "the URL could not be set";
    return out;
  }

  CURLcode rc = curl().easy_perform(c);
  auto client_text = [&] { return error_buffer[0] ? std::string(error_buffer) : std::string(curl().easy_strerror(rc)); };
  if (cancel.load()) {
    out.what = http_outcome::kind::cancelled;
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

}  // namespace zavrik_agent::companion_grant

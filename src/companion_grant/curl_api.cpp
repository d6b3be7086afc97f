#include "companion_grant/curl_api.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <optional>
#include <string_view>

namespace zavrik_agent::companion_grant {
namespace {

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

}  // namespace

const curl_api& curl() {
  static const curl_api api = load_curl();
  return api;
}

}  // namespace zavrik_agent::companion_grant

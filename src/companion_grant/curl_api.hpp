#pragma once
// libcurl, loaded on the first request rather than linked: with the libraries it pulls in (TLS,
// Kerberos, LDAP, SSH…) it costs every start some 10 ms, for a client that only the app
// installs use. Private to this module's sources.

#include <curl/curl.h>

#include "companion_grant/ca_bundle.hpp"

namespace zavrik_agent::companion_grant {

// The entry points this client calls, bound once from the library found.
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
  // How SSL_CERT_FILE's CAs reach this libcurl's TLS (see ca_bundle.hpp).
  extra_ca_route ca_route = extra_ca_route::ca_file;
  // False when no libcurl could be loaded, bound or set up: every request then has no client.
  bool ready = false;
};

// The library, loaded and set up (curl_global_init) on the first call; thread-safe. OpenSSL
// beneath it must already be set up by then (the request threads do it before the first starts).
const curl_api& curl();

}  // namespace zavrik_agent::companion_grant

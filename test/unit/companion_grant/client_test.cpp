// The backend client against the local backend: requests as sent, replies as read, the
// streamed download with its checks, TLS with a CA made now, redirects, the proxy, peers that
// go silent, and requests that never hold the blocking pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "support/wait_helpers.hpp"
#include "companion_grant/client.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/local_backend.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::companion_grant {
namespace {

using core::json;
using test_support::local_backend;
using test_support::run_async;
using test_support::scoped_env;
using test_support::temp_dir;
using namespace std::chrono_literals;
namespace test_wait = core::test_wait;

const char* const GRANTS = "/v1/companion-grants";

json route(const char* method, const std::string& path, json reply) {
  reply["method"] = method;
  reply["path"] = path;
  return reply;
}

json grant_json(std::optional<std::string> sha = std::nullopt, std::optional<std::uint64_t> size = std::nullopt) {
  json g{{"id", "g-1"}, {"master_uuid", "m-1"}, {"bundle_id", "it.kelvoru.zavrik"}};
  if (sha) g["sha256"] = *sha;
  if (size) g["size_bytes"] = *size;
  return g;
}

core::outcome<Grant> ask(const std::string& base, std::string token = "tok-1") {
  return run_async(request_grant(base, token, "U-1", "it.kelvoru.zavrik", "17.4.1", "iPhone 13"));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(request_grant, posts_the_sorted_body_with_the_bearer_and_reads_the_grant) {
  local_backend b(json::array({route("POST", GRANTS, {{"status", 201}, {"json", grant_json("AB", 3)}})}));
  for (std::string base : {b.base_url(), b.base_url() + "//"}) {
    auto g = ask(base);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->id, "g-1");
    EXPECT_EQ(g->sha256, "AB");
    EXPECT_EQ(g->size_bytes, 3u);
  }
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], GRANTS);
    EXPECT_EQ(r["authorization"], "Bearer tok-1");
    EXPECT_EQ(r["content_type"], "application/json");
    EXPECT_EQ(r["body"],
              R"({"bundle_id":"it.kelvoru.zavrik","device_model":"iPhone 13","ios_version":"17.4.1","udid":"U-1"})");
  }
}

TEST(request_grant, failures_carry_their_texts) {
  struct c {
    const char* name;
    json reply;
    std::string text;
  };
  const c cases[] = {
      {"404 with a body", {{"status", 404}, {"body", "grant non trovato"}}, "grant companion HTTP 404 Not Found: grant non trovato"},
      {"500 without a body", {{"status", 500}}, "grant companion HTTP 500 Internal Server Error: "},
      {"a status with no phrase", {{"status", 599}, {"body", "?"}}, "grant companion HTTP 599 <unknown status code>: ?"},
      {"a redirect not followed", {{"status", 302}, {"body", "x"}}, "grant companion HTTP 302 Found: x"},
      {"invalid UTF-8 in the error body", {{"status", 403}, {"body_b64", "/w=="}}, "grant companion HTTP 403 Forbidden: \xEF\xBF\xBD"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "JSON grant companion"},
      {"a member missing", {{"status", 200}, {"json", {{"id", "g"}}}}, "JSON grant companion"},
      {"a body cut short", {{"status", 200}, {"json", grant_json()}, {"truncate", 5}}, "JSON grant companion"},
      {"no reply at all", {{"drop", true}}, "richiesta grant companion"},
      {"a body over the memory bound", {{"status", 200}, {"body_size", MAX_REPLY_BYTES + 1}}, "JSON grant companion"},
  };
  // One backend for all: each case under a base path of its own.
  json routes = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    routes.push_back(route("POST", "/c" + std::to_string(i) + GRANTS, cases[i].reply));
  }
  local_backend b(routes);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto g = ask(b.base_url() + "/c" + std::to_string(i));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), cases[i].text);
  }
}

TEST(request_grant, an_error_body_over_the_memory_bound_is_cut) {
  local_backend b(json::array({route("POST", GRANTS, {{"status", 500}, {"body_size", MAX_REPLY_BYTES * 3}})}));
  auto g = ask(b.base_url());
  ASSERT_FALSE(g);
  std::string prefix = "grant companion HTTP 500 Internal Server Error: ";
  ASSERT_TRUE(g.error().starts_with(prefix));
}

TEST(request_grant, nothing_listening_or_an_unreadable_url_is_no_reply) {
  int port;
  { local_backend b(json::array()); port = b.port(); }
  for (std::string base : {"http://127.0.0.1:" + std::to_string(port), std::string("http://exa mple.test")}) {
    auto g = ask(base);
    ASSERT_FALSE(g) << base;
    EXPECT_EQ(g.error(), "richiesta grant companion") << base;
  }
}

class download_grant : public ::testing::Test {
 protected:
  std::filesystem::path ipa() const { return dir_ / "grants" / "U-1" / "app.ipa"; }
  std::filesystem::path tmp() const { return dir_ / "grants" / "U-1" / "app.ipa.tmp"; }

  core::outcome<void> fetch(const json& reply, Grant grant, std::uint64_t limit = MAX_IPA_BYTES,
                            std::string grant_path = "/v1/companion-grants/g-1/ipa") {
    local_backend b(json::array({route("GET", grant_path, reply)}));
    auto r = run_async(download_grant_ipa(b.base_url(), "tok-2", std::move(grant), ipa(), limit));
    requests_ = b.requests();
    return r;
  }

  // Fetches through one backend that serves every reply, each under a base path of its own.
  std::vector<core::outcome<void>> fetch_all(const std::vector<std::pair<json, Grant>>& cases,
                                             const std::vector<std::uint64_t>& limits,
                                             const std::function<void(std::size_t)>& after_each) {
    json routes = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      routes.push_back(route("GET", "/c" + std::to_string(i) + "/v1/companion-grants/g-1/ipa", cases[i].first));
    }
    local_backend b(routes);
    std::vector<core::outcome<void>> out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      out.push_back(run_async(
          download_grant_ipa(b.base_url() + "/c" + std::to_string(i), "tok-2", cases[i].second, ipa(), limits[i])));
      after_each(i);
    }
    return out;
  }

  static Grant grant(std::optional<std::string> sha = std::nullopt, std::optional<std::uint64_t> size = std::nullopt) {
    return Grant{"g-1", "m", "b", std::move(sha), size};
  }

  temp_dir dir_{"zavrik-download"};
  std::vector<json> requests_;
};

TEST_F(download_grant, streams_the_package_with_the_bearer_and_checks_size_and_digest) {
  const std::size_t size = 3 * 65536 + 17;
  std::string body = test_support::pattern_bytes(size);
  std::string sha = test_support::sha256_hex(body);
  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::pair<const char*, Grant> grants[] = {
      {"both checks", grant(sha, size)}, {"upper-case digest", grant(upper, size)}, {"no checks", grant()}};
  for (const auto& [name, g] : grants) {
    SCOPED_TRACE(name);
    auto r = fetch({{"status", 200}, {"body_size", size}}, g);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(ipa()), body);
    EXPECT_FALSE(std::filesystem::exists(tmp()));
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0]["method"], "GET");
    EXPECT_EQ(requests_[0]["authorization"], "Bearer tok-2");
  }
  auto chunked = fetch({{"status", 200}, {"body_size", size}, {"chunked", true}}, grant(sha, size));
  EXPECT_TRUE(chunked) << chunked.error();
}

TEST_F(download_grant, failures_leave_no_temporary_file) {
  const std::size_t size = 1000;
  std::string sha = test_support::sha256_hex(test_support::pattern_bytes(size));
  std::string zeros(64, '0');
  struct c {
    const char* name;
    json reply;
    Grant grant;
    std::uint64_t limit;
    std::optional<std::string> text;  // none: the client's own text
  };
  const c cases[] = {
      {"size differs", {{"status", 200}, {"body_size", size}}, grant(std::nullopt, 999), MAX_IPA_BYTES,
       "dimensione IPA inattesa: attesi 999 byte, ricevuti 1000"},
      {"digest differs", {{"status", 200}, {"body_size", size}}, grant(zeros, size), MAX_IPA_BYTES,
       "sha256 IPA non corrisponde: atteso " + zeros + ", calcolato " + sha},
      {"one byte over the limit", {{"status", 200}, {"body_size", size + 1}}, grant(), size,
       "IPA supera la dimensione massima consentita (1000 byte)"},
      {"far over the limit", {{"status", 200}, {"body_size", 1 << 22}}, grant(), size,
       "IPA supera la dimensione massima consentita (1000 byte)"},
      {"a 404", {{"status", 404}, {"body", "gone"}}, grant(), MAX_IPA_BYTES, "download IPA grant"},
      {"a 503", {{"status", 503}}, grant(), MAX_IPA_BYTES, "download IPA grant"},
      // A redirect not followed is a page about the package, never the package.
      {"a 302 without Location", {{"status", 302}, {"body", "<html>moved</html>"}}, grant(), MAX_IPA_BYTES,
       "download IPA grant"},
      {"a 301 with an empty Location", {{"status", 301}, {"body", "x"}, {"headers", {{"Location", ""}}}}, grant(),
       MAX_IPA_BYTES, "download IPA grant"},
      {"a 304", {{"status", 304}}, grant(), MAX_IPA_BYTES, "download IPA grant"},
      {"a 300 cut short", {{"status", 300}, {"body_size", size}, {"truncate", 10}}, grant(), MAX_IPA_BYTES,
       "download IPA grant"},
      {"no reply", {{"drop", true}}, grant(), MAX_IPA_BYTES, "download IPA grant"},
      {"a 204 with a size", {{"status", 204}}, grant(std::nullopt, 5), MAX_IPA_BYTES,
       "dimensione IPA inattesa: attesi 5 byte, ricevuti 0"},
      {"a body cut short", {{"status", 200}, {"body_size", size}, {"truncate", 300}}, grant(), MAX_IPA_BYTES,
       std::nullopt},
  };
  std::vector<std::pair<json, Grant>> replies;
  std::vector<std::uint64_t> limits;
  for (const auto& k : cases) {
    replies.emplace_back(k.reply, k.grant);
    limits.push_back(k.limit);
  }
  auto results = fetch_all(replies, limits, [&](std::size_t i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(std::filesystem::exists(tmp()));
    EXPECT_FALSE(std::filesystem::exists(ipa()));
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    const auto& r = results[i];
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(r);
    if (k.text) {
      EXPECT_EQ(r.error(), *k.text);
    } else {
      EXPECT_FALSE(r.error().empty());
      EXPECT_NE(r.error(), "download IPA grant");
    }
  }
}

TEST_F(download_grant, exactly_the_limit_and_empty_replies_pass) {
  auto exact = fetch({{"status", 200}, {"body_size", 1000}}, grant(), 1000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(std::filesystem::file_size(ipa()), 1000u);

  std::string empty_sha = test_support::sha256_hex("");
  auto no_content = fetch({{"status", 204}}, grant(empty_sha, 0));
  ASSERT_TRUE(no_content) << no_content.error();
  EXPECT_EQ(std::filesystem::file_size(ipa()), 0u);

  // Any status outside 400-599 hands its body to the checks.
  auto odd = fetch({{"status", 299}, {"body", "abc"}}, grant(std::nullopt, 3));
  EXPECT_TRUE(odd) << odd.error();
  EXPECT_EQ(read_file(ipa()), "abc");
}

TEST_F(download_grant, the_grant_id_cannot_move_the_request) {
  Grant g = grant();
  g.id = "../../x?y#z";
  auto r = fetch({{"status", 200}, {"body", "p"}}, g, MAX_IPA_BYTES, "/v1/companion-grants/..%2F..%2Fx%3Fy%23z/ipa");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0]["target"], "/v1/companion-grants/..%2F..%2Fx%3Fy%23z/ipa");
}

TEST_F(download_grant, a_folder_that_cannot_be_made_is_the_file_systems_text) {
  std::ofstream(dir_ / "grants") << "a file where the folder should be";
  auto r = fetch({{"status", 200}, {"body", "p"}}, grant());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(complete_grant, posts_the_outcome_and_ignores_the_reply) {
  local_backend b(json::array({route("POST", "/v1/companion-grants/g%2F1/complete", {{"status", 500}, {"body", "no"}})}));
  run_async(complete_grant(b.base_url() + "/", "tok-3", "g/1", std::nullopt));
  run_async(complete_grant(b.base_url(), "tok-3", "g/1", std::string("impossibile avviare ideviceinstaller: x")));
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["body"], R"({"status":"success"})");
  EXPECT_EQ(reqs[1]["body"], R"({"error":"impossibile avviare ideviceinstaller: x","status":"error"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r["path"], "/v1/companion-grants/g%2F1/complete");
    EXPECT_EQ(r["authorization"], "Bearer tok-3");
    EXPECT_EQ(r["content_type"], "application/json");
  }
  // Nothing listening changes nothing either.
  run_async(complete_grant("http://127.0.0.1:1", "tok-3", "g", std::nullopt));
}

TEST(tls, the_certificate_is_verified_against_ssl_cert_file) {
  temp_dir dir("zavrik-ca");
  auto ca = test_support::make_test_ca(dir.path());
  local_backend b(json::array({route("POST", GRANTS, {{"json", grant_json()}})}), &ca);
  {
    // Unknown CA: no reply is accepted.
    scoped_env none("SSL_CERT_FILE", "");
    auto g = ask(b.base_url());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "richiesta grant companion");
  }
  {
    scoped_env env("SSL_CERT_FILE", ca.ca_pem);
    auto g = ask(b.base_url());
    ASSERT_TRUE(g) << g.error();
    // The certificate names 127.0.0.1 and localhost; any other name fails.
    std::string other = "https://127.0.0.2:" + std::to_string(b.port());
    EXPECT_FALSE(ask(other));
  }
  {
    scoped_env env("SSL_CERT_FILE", (dir / "missing.pem").string());
    auto g = ask(b.base_url());
    ASSERT_FALSE(g);
    EXPECT_NE(g.error(), "richiesta grant companion");  // the client cannot be made
  }
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 1u);  // only the verified connection carried the request
  EXPECT_EQ(reqs[0]["authorization"], "Bearer tok-1");
}

// The certificate must name the host the request went to: one that the trusted CA signed for
// another name is refused as an unknown CA is, before the request is sent.
TEST(tls, a_valid_certificate_for_another_name_is_refused) {
  temp_dir dir("zavrik-ca-name");
  auto ca = test_support::make_test_ca(dir.path());
  local_backend b(json::array({route("POST", GRANTS, {{"json", grant_json()}})}), &ca, false, /*other_name=*/true);
  scoped_env env("SSL_CERT_FILE", ca.ca_pem);
  auto g = ask(b.base_url());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "richiesta grant companion");
  EXPECT_TRUE(b.requests().empty());
}

TEST(redirects, the_bearer_token_stays_with_its_origin) {
  local_backend elsewhere(json::array({route("GET", "/cdn/app.ipa", {{"body", "pkg"}})}));
  local_backend origin(json::array({
      route("POST", GRANTS, {{"status", 307}, {"headers", {{"Location", "/v2/grants"}}}}),
      route("POST", "/v2/grants", {{"status", 308}, {"headers", {{"Location", "HTTP://127.0.0.1:{port}/v3/grants"}}}}),
      route("POST", "/v3/grants", {{"json", grant_json()}}),
      route("GET", "/v1/companion-grants/g-1/ipa", {{"status", 302}, {"headers", {{"Location", "/same/app.ipa"}}}}),
      route("GET", "/same/app.ipa",
            {{"status", 302}, {"body", "not the package"}, {"headers", {{"Location", elsewhere.base_url() + "/cdn/app.ipa"}}}}),
  }));
  auto g = ask(origin.base_url());
  ASSERT_TRUE(g) << g.error();
  temp_dir dir("zavrik-redirect");
  auto r = run_async(download_grant_ipa(origin.base_url(), "tok-1", *g, dir / "app.ipa"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "app.ipa"), "pkg");

  auto first = origin.requests();
  ASSERT_EQ(first.size(), 5u);
  for (const auto& req : first) EXPECT_EQ(req["authorization"], "Bearer tok-1") << req.dump();
  // Redirects within the origin keep the method and the body.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(first[i]["method"], "POST");
    EXPECT_EQ(first[i]["body"], first[0]["body"]);
  }
  auto second = elsewhere.requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0]["authorization"].is_null()) << second[0].dump();
}

TEST(redirects, a_request_with_a_body_is_never_followed_to_another_origin) {
  local_backend elsewhere(json::array({route("POST", GRANTS, {{"json", grant_json()}}),
                                       route("POST", "/v1/companion-grants/g-1/complete", {{"status", 200}})}));
  const std::string other_port = std::to_string(elsewhere.port());
  struct row {
    const char* name;
    int status;
    std::string location;  // "{port}" is the origin's own port
  } rows[] = {
      {"307 to another port", 307, elsewhere.base_url() + GRANTS},
      {"308 to another port", 308, elsewhere.base_url() + GRANTS},
      {"302 to another port", 302, elsewhere.base_url() + GRANTS},
      {"scheme-relative to another port", 307, "//127.0.0.1:" + other_port + GRANTS},
      {"another name for the same server", 307, "http://localhost:{port}/v2"},
      {"another scheme on the same port", 307, "https://127.0.0.1:{port}/v2"},
      {"credentials before another host", 307, "http://127.0.0.1:{port}@127.0.0.1:" + other_port + GRANTS},
  };
  json routes = json::array();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    routes.push_back(route("POST", "/c" + std::to_string(i) + GRANTS,
                           {{"status", rows[i].status}, {"headers", {{"Location", rows[i].location}}}}));
  }
  routes.push_back(route("POST", "/v2", {{"json", grant_json()}}));
  routes.push_back(route("POST", "/v1/companion-grants/g-1/complete",
                         {{"status", 307}, {"headers", {{"Location", elsewhere.base_url() + "/v1/companion-grants/g-1/complete"}}}}));
  local_backend origin(routes);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto g = ask(origin.base_url() + "/c" + std::to_string(i));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "richiesta grant companion");
  }
  run_async(complete_grant(origin.base_url(), "tok-1", "g-1", std::string("errore")));
  EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests()[0].dump();
  EXPECT_EQ(origin.requests().size(), std::size(rows) + 1);
}

// The same host and port under another scheme is another origin: a 307 from HTTPS to plain HTTP
// would carry the body, unencrypted, to whatever answers there. Here one port speaks both.
TEST(redirects, a_body_never_follows_a_change_of_scheme_on_the_same_port) {
  temp_dir dir("zavrik-ca-scheme");
  auto ca = test_support::make_test_ca(dir.path());
  local_backend b(json::array({
                      route("POST", GRANTS, {{"status", 307}, {"headers", {{"Location", "http://127.0.0.1:{port}/plain"}}}}),
                      route("POST", "/plain", {{"json", grant_json()}}),
                  }),
                  &ca, /*plain_too=*/true);
  scoped_env env("SSL_CERT_FILE", ca.ca_pem);
  auto g = ask(b.base_url());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "richiesta grant companion");
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 1u) << reqs.back().dump();
  EXPECT_EQ(reqs[0]["tls"], true);
}

TEST(proxy, the_proxy_variables_are_honoured) {
  local_backend proxy(json::array({route("POST", GRANTS, {{"json", grant_json()}})}));
  scoped_env env("http_proxy", proxy.base_url());
  scoped_env no("no_proxy", "");
  auto g = ask("http://backend.invalid");
  ASSERT_TRUE(g) << g.error();
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "http://backend.invalid/v1/companion-grants");
}

// A peer that goes silent (a hung server, a connection left half-open) ends the request after
// the stall limit, one second here, with the texts of a dropped connection. The guard only
// turns a hang into a failure.
TEST(stalls, a_silent_peer_ends_the_request_after_the_stall_limit) {
  const json never = {{"delay_ms", 600000}};
  local_backend b(json::array({
      route("POST", "/silent" + std::string(GRANTS), never),
      route("POST", "/cut" + std::string(GRANTS), {{"json", grant_json()}, {"stall_after", 5}}),
      route("GET", "/silent/v1/companion-grants/g-1/ipa", never),
      route("GET", "/cut/v1/companion-grants/g-1/ipa", {{"body_size", 200000}, {"stall_after", 70000}}),
  }));
  temp_dir dir("zavrik-stall");
  const auto ipa = dir / "U-1" / "app.ipa";
  auto grant_for = [&](const std::string& base) {
    return run_async(test_wait::within(
        20s, request_grant(base, "t", "U-1", "it.kelvoru.zavrik", "17.4.1", "iPhone 13", {.stall_limit = 1s})));
  };
  auto download_from = [&](const std::string& base) {
    return run_async(test_wait::within(
        20s, download_grant_ipa(base, "t", Grant{"g-1", "m", "b", {}, {}}, ipa, MAX_IPA_BYTES, {.stall_limit = 1s})));
  };

  auto silent_grant = grant_for(b.base_url() + "/silent");
  ASSERT_TRUE(silent_grant) << "the request hung";
  ASSERT_FALSE(*silent_grant);
  EXPECT_EQ(silent_grant->error(), "richiesta grant companion");

  auto cut_grant = grant_for(b.base_url() + "/cut");
  ASSERT_TRUE(cut_grant) << "the request hung";
  ASSERT_FALSE(*cut_grant);
  EXPECT_EQ(cut_grant->error(), "JSON grant companion");

  auto silent_download = download_from(b.base_url() + "/silent");
  ASSERT_TRUE(silent_download) << "the download hung";
  ASSERT_FALSE(*silent_download);
  EXPECT_EQ(silent_download->error(), "download IPA grant");

  // Stopped mid-body: a body read error, the client's own text, and no file left behind.
  auto cut_download = download_from(b.base_url() + "/cut");
  ASSERT_TRUE(cut_download) << "the download hung";
  ASSERT_FALSE(*cut_download);
  EXPECT_FALSE(cut_download->error().empty());
  EXPECT_NE(cut_download->error(), "download IPA grant");
  EXPECT_FALSE(std::filesystem::exists(temporary_ipa_path(ipa)));
  EXPECT_FALSE(std::filesystem::exists(ipa));
}

// A peer that keeps the connection just alive, a byte at a time: the grant and the completion
// end by their deadline, the download once it falls below its floor of progress. Unbounded, each
// would take far longer than the test's wait.
TEST(stalls, a_trickling_peer_ends_by_the_deadline_or_the_floor) {
  local_backend b(json::array({
      route("POST", GRANTS, {{"json", grant_json()}, {"trickle_ms", 300}}),
      route("POST", "/v1/companion-grants/g-1/complete", {{"body", std::string(100, 'x')}, {"trickle_ms", 300}}),
      // 10 kB a second: 100 s for the package, below a floor of 64 KiB a second.
      route("GET", "/v1/companion-grants/g-1/ipa", {{"body_size", 1 << 20}, {"trickle_ms", 100}, {"trickle_bytes", 1000}}),
  }));
  const backend_bounds bounds{.stall_limit = 1s, .request_deadline = 2s, .download_floor_bytes = 64 * 1024};
  temp_dir dir("zavrik-trickle");
  const auto ipa = dir / "U-1" / "app.ipa";

  auto grant = run_async(test_wait::within(
      20s, request_grant(b.base_url(), "t", "U-1", "it.kelvoru.zavrik", "17.4.1", "iPhone 13", bounds)));
  ASSERT_TRUE(grant) << "the grant request outlived its deadline";
  ASSERT_FALSE(*grant);
  EXPECT_EQ(grant->error(), "richiesta grant companion");

  EXPECT_TRUE(run_async(test_wait::finishes_within(20s, complete_grant(b.base_url(), "t", "g-1", std::nullopt, bounds))))
      << "the completion outlived its deadline";

  auto downloaded = run_async(test_wait::within(
      20s, download_grant_ipa(b.base_url(), "t", Grant{"g-1", "m", "b", {}, {}}, ipa, MAX_IPA_BYTES, bounds)));
  ASSERT_TRUE(downloaded) << "the download went on below its floor";
  ASSERT_FALSE(*downloaded);
  EXPECT_EQ(downloaded->error(), "the transfer stalled: fewer than 65536 bytes moved in 1 s");
  EXPECT_FALSE(std::filesystem::exists(temporary_ipa_path(ipa)));
  EXPECT_FALSE(std::filesystem::exists(ipa));
}

// More hung requests than the blocking pool has threads: the pool's own work still runs, and
// the requests end once their tasks are aborted.
TEST(threads, hung_requests_never_hold_the_blocking_pool) {
  local_backend b(json::array({route("POST", GRANTS, {{"delay_ms", 600000}})}));
  const std::string base = b.base_url();
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<int>(0);
    std::vector<core::abort_handle> hung;
    for (int i = 0; i < 6; ++i) {
      hung.push_back(core::spawn(
          ex,
          [](std::string base, std::shared_ptr<int> ended) -> awaitable<void> {
            struct count_end {
              std::shared_ptr<int> n;
              ~count_end() { ++*n; }
            } counted{ended};
            (void)co_await request_grant(base, "t", "U-1", "b", "", "");
          }(base, ended),
          "hung request"));
    }
    // At least as many in flight as the pool has threads.
    CO_ASSERT_TRUE(co_await test_wait::eventually([&] { return b.requests().size() >= 4; }, 10s));
    auto pool_work = co_await test_wait::within(10s, core::run_blocking([] { return 7; }));
    EXPECT_EQ(pool_work, 7) << "the blocking pool is held by the requests";
    EXPECT_EQ(*ended, 0);
    for (auto& h : hung) h.abort();
    EXPECT_TRUE(co_await test_wait::eventually([&] { return *ended == 6; }, 10s));
  }());
}

// An aborted download's request notices within about a second, and its temporary file goes with it.
TEST(threads, an_aborted_download_stops_and_removes_its_temporary_file) {
  local_backend b(json::array({route("GET", "/v1/companion-grants/g-1/ipa", {{"body_size", 200000}, {"stall_after", 70000}})}));
  temp_dir dir("zavrik-abort");
  const auto ipa = dir / "U-1" / "app.ipa";
  const auto tmp = temporary_ipa_path(ipa);
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto handle = core::spawn(ex, [](std::string base, std::filesystem::path ipa) -> awaitable<void> {
      (void)co_await download_grant_ipa(base, "t", Grant{"g-1", "m", "b", {}, {}}, ipa);
    }(b.base_url(), ipa), "download");
    CO_ASSERT_TRUE(co_await test_wait::eventually([&] { return std::filesystem::exists(tmp); }, 10s));
    handle.abort();
    EXPECT_TRUE(co_await test_wait::eventually([&] { return !std::filesystem::exists(tmp); }, 10s));
    EXPECT_FALSE(std::filesystem::exists(ipa));
  }());
}

}  // namespace
}  // namespace zavrik_agent::companion_grant

// The backend's grant reply, parse_grant, against a plain reading of the same body (the parsed
// document, its top-level keys counted apart): both take or refuse the same bodies and agree on
// every member. The id of an accepted grant is one path segment of the package and completion
// URLs: nothing in it can reach "/", "?", "#" or a dot segment, and decoding the segment gives
// the id back, so the request (and its bearer token) goes where the grant says, nowhere else.
#include <array>
#include <map>

#include "companion_grant/grant.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "top_level_keys.hpp"

namespace {

using zavrik_agent::companion_grant::Grant;
using zavrik_agent::core::json;

constexpr std::array<const char*, 5> member_names = {"id", "master_uuid", "bundle_id", "sha256", "size_bytes"};

// What the body should give: an object in which no known member is repeated, or an array of
// exactly the five members; id, master_uuid and bundle_id texts; sha256 a text and size_bytes
// an integer written without sign, fraction or exponent that fits 64 bits, each absent or null
// for none. Other members do not matter.
std::optional<Grant> expected_grant(std::string_view body) {
  auto doc = zavrik_agent::core::parse_json(body);
  if (!doc) return std::nullopt;
  std::array<const json*, 5> members{};
  if (doc->is_object()) {
    std::map<std::string, int> count;
    for (const auto& key : zavrik_agent::fuzz::top_level_keys(body)) ++count[key];
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (count[member_names[i]] > 1) return std::nullopt;
      auto it = doc->find(member_names[i]);
      if (it != doc->end()) members[i] = &*it;
    }
  } else if (doc->is_array() && doc->size() == members.size()) {
    for (std::size_t i = 0; i < members.size(); ++i) members[i] = &(*doc)[i];
  } else {
    return std::nullopt;
  }

  Grant g;
  std::string* required[] = {&g.id, &g.master_uuid, &g.bundle_id};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!members[i] || !members[i]->is_string()) return std::nullopt;
    *required[i] = members[i]->get<std::string>();
  }
  if (const json* sha = members[3]; sha && !sha->is_null()) {
    if (!sha->is_string()) return std::nullopt;
    g.sha256 = sha->get<std::string>();
  }
  if (const json* size = members[4]; size && !size->is_null()) {
    if (!size->is_number_unsigned()) return std::nullopt;
    g.size_bytes = size->get<std::uint64_t>();
  }
  return g;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoding writes upper-case digits only
}

// The URL's segment after `prefix` and before `suffix`, decoded; checks that it holds nothing
// but unreserved characters and "%XX" escapes, and is no dot segment.
std::string decoded_segment(const std::string& url, std::string_view prefix, std::string_view suffix) {
  FUZZ_CHECK(url.starts_with(prefix) && url.ends_with(suffix) && url.size() >= prefix.size() + suffix.size());
  std::string_view segment(url);
  segment = segment.substr(prefix.size(), segment.size() - prefix.size() - suffix.size());
  FUZZ_CHECK(segment != "." && segment != "..");
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < segment.size());
      int high = hex_value(segment[i + 1]), low = hex_value(segment[i + 2]);
      FUZZ_CHECK(high >= 0 && low >= 0);
      out += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || c == '.';
    FUZZ_CHECK(unreserved);
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace grant = zavrik_agent::companion_grant;
  auto body = zavrik_agent::fuzz::as_text(data, size);
  auto got = grant::parse_grant(body);
  auto want = expected_grant(body);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) return 0;
  FUZZ_CHECK(got->id == want->id);
  FUZZ_CHECK(got->master_uuid == want->master_uuid);
  FUZZ_CHECK(got->bundle_id == want->bundle_id);
  FUZZ_CHECK(got->sha256 == want->sha256);
  FUZZ_CHECK(got->size_bytes == want->size_bytes);
  // A wrong digest's message quotes the grant's text to the user.
  FUZZ_CHECK(!got->sha256 || zavrik_agent::core::is_valid_utf8(*got->sha256));

  const std::string prefix = "https://backend.example/v1/companion-grants/";
  FUZZ_CHECK(decoded_segment(grant::grant_ipa_url("https://backend.example/", got->id), prefix, "/ipa") == got->id);
  FUZZ_CHECK(decoded_segment(grant::grant_complete_url("https://backend.example", got->id), prefix, "/complete") ==
             got->id);
  return 0;
}

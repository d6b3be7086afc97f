// The grant reply parser, the bodies sent to the backend, the request URLs and the package path.
#include <gtest/gtest.h>

#include <cstdlib>

#include "companion_grant/grant.hpp"
#include "core/json_text.hpp"

namespace zavrik_agent::companion_grant {
namespace {

// One row of the parse table: a label for SCOPED_TRACE, the reply body, whether parse_grant must
// accept it, and the optional members it must yield. Both optionals default to nullopt, so a row
// that leaves them out expects them absent; a null member and a missing one both read as absent.
struct grant_case {
  const char* name;
  const char* body;
  bool readable;
  std::optional<std::string> sha256 = std::nullopt;
  std::optional<std::uint64_t> size_bytes = std::nullopt;
};

// Accepted replies are an object with the three required string members, or a five-element array
// in that order followed by sha256 and size_bytes. size_bytes must be an unsigned 64-bit integer:
// 18446744073709551615 passes, while 2^64, negatives, fractions and text are refused. A repeated
// key, trailing text after the value, and a top-level value that is neither object nor array are
// refused too.
TEST(parse_grant, reads_the_members_and_rejects_what_is_not_a_grant) {
  const grant_case cases[] = {
      {"all members", R"({"id":"g-1","master_uuid":"m","bundle_id":"b","sha256":"ab","size_bytes":12})", true, "ab", 12},
      {"optionals absent", R"({"id":"g-1","master_uuid":"m","bundle_id":"b"})", true},
      {"optionals null", R"({"id":"g-1","master_uuid":"m","bundle_id":"b","sha256":null,"size_bytes":null})", true},
      {"other members ignored", R"({"id":"g-1","master_uuid":"m","bundle_id":"b","x":[1,{"y":2}]})", true},
      {"largest size", R"({"id":"g","master_uuid":"m","bundle_id":"b","size_bytes":18446744073709551615})", true,
       std::nullopt, 18446744073709551615ull},
      {"zero size", R"({"id":"g","master_uuid":"m","bundle_id":"b","size_bytes":0})", true, std::nullopt, 0},
      {"array form", R"(["g-1","m","b","ab",12])", true, "ab", 12},
      {"array form with nulls", R"(["g-1","m","b",null,null])", true},
      {"array form too short", R"(["g-1","m","b"])", false},
      {"array form too long", R"(["g-1","m","b",null,null,1])", false},
      {"id missing", R"({"master_uuid":"m","bundle_id":"b"})", false},
      {"bundle_id missing", R"({"id":"g","master_uuid":"m"})", false},
      {"id a number", R"({"id":7,"master_uuid":"m","bundle_id":"b"})", false},
      {"id null", R"({"id":null,"master_uuid":"m","bundle_id":"b"})", false},
      {"size negative", R"({"id":"g","master_uuid":"m","bundle_id":"b","size_bytes":-1})", false},
      {"size fractional", R"({"id":"g","master_uuid":"m","bundle_id":"b","size_bytes":1.5})", false},
      {"size beyond 64 bits", R"({"id":"g","master_uuid":"m","bundle_id":"b","size_bytes":18446744073709551616})",
       false},
      {"size as text", R"({"id":"g","master_uuid":"m","bundle_id":"b","size_bytes":"12"})", false},
      {"sha256 a number", R"({"id":"g","master_uuid":"m","bundle_id":"b","sha256":1})", false},
      {"id given twice", R"({"id":"g","master_uuid":"m","bundle_id":"b","id":"h"})", false},
      {"not JSON", "<html>oops</html>", false},
      {"trailing text", R"({"id":"g","master_uuid":"m","bundle_id":"b"} x)", false},
      {"a string", R"("g")", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = parse_grant(c.body);
    // ASSERT returns from the whole test, not just this row, so one wrong verdict stops the
    // remaining rows and keeps the dereferences below from running on an empty result.
    ASSERT_EQ(g.has_value(), c.readable);
    if (!g) continue;
    EXPECT_EQ(g->sha256, c.sha256);
    EXPECT_EQ(g->size_bytes, c.size_bytes);
  }
  // The table checks only the optional members; this reply checks that the three required strings
  // come through unchanged.
  auto g = parse_grant(R"({"id":"g-1","master_uuid":"m-2","bundle_id":"it.kelvoru.zavrik"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, "g-1");
  EXPECT_EQ(g->master_uuid, "m-2");
  EXPECT_EQ(g->bundle_id, "it.kelvoru.zavrik");
}

// An ignored member is still read as JSON, under the same depth bound as every outside JSON.
TEST(parse_grant, deep_nesting_in_an_ignored_member_is_bounded) {
  // Builds a valid grant whose ignored member "x" holds `levels` nested empty arrays; 2 gives
  // "x":[[]]. The enclosing object adds one more level, so the accept/refuse boundary sits between
  // MAX_JSON_DEPTH - 1 and MAX_JSON_DEPTH arrays.
  const auto with_member_nested = [](std::size_t levels) {
    return R"({"id":"g","master_uuid":"m","bundle_id":"b","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(parse_grant(with_member_nested(core::MAX_JSON_DEPTH - 1)));
  EXPECT_FALSE(parse_grant(with_member_nested(core::MAX_JSON_DEPTH)));
  // A depth far past the bound is refused as well, not just the first level over it.
  EXPECT_FALSE(parse_grant(with_member_nested(100000)));
}

// Output is compared byte for byte: keys in sorted order, no whitespace, and empty strings kept as
// "" rather than dropped. The error text is JSON-escaped, so its embedded quotes become \", and
// "error" sorts ahead of "status".
TEST(grant_bodies, are_compact_with_sorted_keys) {
  EXPECT_EQ(grant_request_body("U-1", "it.kelvoru.zavrik", "17.4.1", "iPhone 13"),
            R"({"bundle_id":"it.kelvoru.zavrik","device_model":"iPhone 13","ios_version":"17.4.1","udid":"U-1"})");
  EXPECT_EQ(grant_request_body("U", "b", "", ""), R"({"bundle_id":"b","device_model":"","ios_version":"","udid":"U"})");
  EXPECT_EQ(grant_completion_body(std::nullopt), R"({"status":"success"})");
  EXPECT_EQ(grant_completion_body(std::string("ideviceinstaller uscito con \"x\"")),
            R"({"error":"ideviceinstaller uscito con \"x\"","status":"error"})");
}

// Every trailing slash of the base is removed before the fixed path is appended, and a path in the
// base such as /api is kept. The id is percent-encoded as a single segment. Letters, digits, '.',
// '_', '~' and '-' pass unchanged, except that a segment made only of dots is encoded whole. So
// "../../admin" becomes "..%2F..%2Fadmin", while ".." becomes "%2E%2E". Other bytes, including
// each byte of a UTF-8 sequence, become uppercase %XX. An empty id leaves an empty segment.
TEST(grant_urls, trim_the_base_and_keep_the_id_one_segment) {
  EXPECT_EQ(grants_url("https://api.example.com"), "https://api.example.com/v1/companion-grants");
  EXPECT_EQ(grants_url("https://api.example.com///"), "https://api.example.com/v1/companion-grants");
  EXPECT_EQ(grants_url("http://h:1/api/"), "http://h:1/api/v1/companion-grants");
  const std::pair<const char*, const char*> ids[] = {
      {"4f1c2d3e-0000-4abc-9def-0123456789ab", "4f1c2d3e-0000-4abc-9def-0123456789ab"},
      {"A.b_c~d-9", "A.b_c~d-9"},
      {"../../admin", "..%2F..%2Fadmin"},
      {"a/b", "a%2Fb"},
      {"x?y=1", "x%3Fy%3D1"},
      {"x#frag", "x%23frag"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b%", "a%20b%25"},
      {"caff\xC3\xA8", "caff%C3%A8"},
      {"", ""},
  };
  for (auto [id, segment] : ids) {
    SCOPED_TRACE(id);
    // Each id is checked with a base that ends in a slash for the ipa URL and one without for the
    // complete URL.
    EXPECT_EQ(grant_ipa_url("http://h/", id), std::string("http://h/v1/companion-grants/") + segment + "/ipa");
    EXPECT_EQ(grant_complete_url("http://h", id), std::string("http://h/v1/companion-grants/") + segment + "/complete");
  }
}

// A code with a standard phrase, 418 included, gets it after a space; any other code, such as 299
// or 600, gets the fixed unknown text.
TEST(status_with_reason, gives_the_standard_phrase_or_says_it_is_unknown) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(302), "302 Found");
  EXPECT_EQ(status_with_reason(418), "418 I'm a teapot");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(status_with_reason(600), "600 <unknown status code>");
}

TEST(grant_udid, allows_letters_digits_and_hyphens_up_to64) {
  EXPECT_TRUE(is_valid_grant_udid("00008110-001A2B3C4D5E601E"));
  EXPECT_TRUE(is_valid_grant_udid(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_grant_udid(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_grant_udid(""));
  EXPECT_FALSE(is_valid_grant_udid("ioreg:F2LXK0Q1N70D"));
  EXPECT_FALSE(is_valid_grant_udid("../x"));
  EXPECT_FALSE(is_valid_grant_udid("caff\xC3\xA8"));
  EXPECT_EQ(quoted_udid("ioreg:X"), "\"ioreg:X\"");
  EXPECT_EQ(quoted_udid("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(grant_ipa_path, lives_under_home_or_the_current_folder) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/Users/tecnico", 1);
  EXPECT_EQ(grant_ipa_path("U-1").string(),
            "/Users/tecnico/Library/Application Support/QXDiagnosticAgent/apps/grants/U-1/app.ipa");
  EXPECT_EQ(temporary_ipa_path(grant_ipa_path("U-1")).string(),
            "/Users/tecnico/Library/Application Support/QXDiagnosticAgent/apps/grants/U-1/app.ipa.tmp");
  ::setenv("HOME", "/bad\xFF", 1);
  // A HOME that is not valid UTF-8 falls back to "." exactly as an unset one does.
  EXPECT_EQ(grant_ipa_path("U").string(), "./Library/Application Support/QXDiagnosticAgent/apps/grants/U/app.ipa");
  ::unsetenv("HOME");
  EXPECT_EQ(grant_ipa_path("U").string(), "./Library/Application Support/QXDiagnosticAgent/apps/grants/U/app.ipa");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace zavrik_agent::companion_grant

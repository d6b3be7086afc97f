// Dashboard tokens minted by PyJWT (test/fixtures/jwt/make_tokens.py), each with the
// verdict our rules give it.

#include "ws_server/jwt.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tokens.hpp"

namespace zavrik_agent::ws_server {
namespace {

using nlohmann::json;
using test_support::base64url_encode;

struct token_row {
  std::string name;
  std::string token;
  std::string secret;
  std::int64_t now = 0;
  bool valid = false;
  AgentClaims claims;          // when valid
  std::string error_contains;  // when not
};

void PrintTo(const token_row& row, std::ostream* os) { *os << row.name; }

std::vector<token_row> load_rows() {
  std::ifstream in(ZAVRIK_FIXTURES_DIR "/jwt/tokens.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str(), nullptr, false);
  std::vector<token_row> rows;
  if (!doc.is_object()) return rows;  // the Loaded test reports it
  for (const auto& r : doc["rows"]) {
    token_row row;
    row.name = r["name"];
    row.token = r["token"];
    row.secret = r["secret"];
    row.now = r["now"];
    row.valid = r["valid"];
    if (row.valid) {
      const auto& c = r["claims"];
      row.claims = AgentClaims{c["sub"], c["tenant_id"], c["user_id"], c["exp"]};
    } else {
      row.error_contains = r["error_contains"];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<token_row>& rows() {
  static const auto loaded = load_rows();
  return loaded;
}

TEST(jwt_fixture, loaded) { EXPECT_GE(rows().size(), 50u); }

class pyjwt_tokens : public testing::TestWithParam<token_row> {};

TEST_P(pyjwt_tokens, verdict) {
  const auto& row = GetParam();
  auto result = verify_token(row.token, row.secret, row.now);
  if (row.valid) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->sub, row.claims.sub);
    EXPECT_EQ(result->tenant_id, row.claims.tenant_id);
    EXPECT_EQ(result->user_id, row.claims.user_id);
    EXPECT_EQ(result->exp, row.claims.exp);
  } else {
    ASSERT_FALSE(result.has_value()) << "accepted";
    EXPECT_NE(result.error().find(row.error_contains), std::string::npos)
        << "reason was: " << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(table, pyjwt_tokens, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<token_row>& info) {
                           return info.param.name;
                         });

const token_row& row_named(std::string_view name) {
  for (const auto& r : rows())
    if (r.name == name) return r;
  throw std::runtime_error("no fixture row " + std::string(name));
}

TEST(verify_token_clock, uses_the_system_time) {
  // exp 2^64-1 is valid for ever; exp 0 expired long ago.
  const auto& forever = row_named("exp_max_u64");
  EXPECT_TRUE(verify_token(forever.token, forever.secret).has_value());
  const auto& epoch = row_named("exp_zero");
  auto result = verify_token(epoch.token, epoch.secret);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("expired"), std::string::npos) << result.error();
}

TEST(verify_token_clock, leeway_boundary_moves_with_now) {
  const auto& row = row_named("valid");  // exp = now + 3600
  EXPECT_TRUE(verify_token(row.token, row.secret, row.now + 3600 + TOKEN_LEEWAY).has_value());
  EXPECT_FALSE(verify_token(row.token, row.secret, row.now + 3600 + TOKEN_LEEWAY + 1).has_value());
  // A clock before 1970 must not wrap around into "expired".
  EXPECT_TRUE(verify_token(row.token, row.secret, INT64_MIN).has_value());
}

// The refusal of a header "alg" that is not a text names its type: writing the value back out
// recursed once per level, so a header nested 300 000 deep (an 800 KB token) overflowed the
// stack. Nesting past the JSON depth bound is not read at all. Signature and claims do not
// matter, the header is refused first.
TEST(verify_token_hostile, an_alg_that_is_not_a_text_is_refused_by_its_type) {
  const std::string payload = base64url_encode(R"({"sub":"s","tenant_id":"t","user_id":"u","exp":4102444800})");
  const std::string signature = base64url_encode(std::string(32, 'x'));
  const std::size_t depth = 300000;
  const struct {
    std::string alg;
    std::string error;
  } cases[] = {
      {std::string(depth, '[') + std::string(depth, ']'), "header is not a JSON object"},
      {std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']'), "header is not a JSON object"},
      {std::string(200, '[') + "{\"a\":1}" + std::string(200, ']'), "header alg is array, not a text; only HS256 is accepted"},
      {R"({"HS256":true})", "header alg is object, not a text; only HS256 is accepted"},
      {"null", "header alg is null, not a text; only HS256 is accepted"},
      {"256", "header alg is number, not a text; only HS256 is accepted"},
      {R"("HS384")", "header alg 'HS384' is not accepted; only HS256 is"},
  };
  for (const auto& c : cases) {
    auto token = base64url_encode("{\"alg\":" + c.alg + "}") + "." + payload + "." + signature;
    auto result = verify_token(token, "segreto", 0);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

using namespace std::string_view_literals;

struct decode_case {
  std::string_view text;
  std::optional<std::string> bytes;
};

TEST(base64url_decode, strict_table) {
  const decode_case cases[] = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg", std::string("foob")},
      {"-_8", std::string("\xfb\xff")},
      {"AAAA", std::string(3, '\0')},
      {"Z", std::nullopt},        // 4n+1 characters
      {"Zm9vY", std::nullopt},    // 4n+1 characters
      {"Zh", std::nullopt},       // unused bits set
      {"Zm9", std::nullopt},      // unused bits set
      {"Zg==", std::nullopt},     // padding
      {"Zm8=", std::nullopt},     // padding
      {"+/8", std::nullopt},      // standard alphabet
      {"Zm 9v", std::nullopt},    // white space
      {"Zm9v\n", std::nullopt},
      {"Zm\x80v", std::nullopt},  // high byte
      {"Zm\0v"sv, std::nullopt},  // NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_decode(c.text), c.bytes) << "input: " << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace zavrik_agent::ws_server

#pragma once
// The companion grant as the backend speaks it: the reply it gives, the bodies the agent
// sends, the request URLs, and where a granted package lands on disk. Text in, values out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavrik_agent::companion_grant {

// The largest package accepted: 500 MiB.
inline constexpr std::uint64_t MAX_IPA_BYTES = 524288000;

// A grant issued by the backend. Only id, sha256 and size_bytes are used afterwards.
struct Grant {
  std::string id;
  std::string master_uuid;
  std::string bundle_id;
  std::optional<std::string> sha256;       // hexadecimal digest of the package, any case
  std::optional<std::uint64_t> size_bytes;  // exact package size
};

// Reads a grant reply: an object with the three required texts and the two optional members
// (absent or null for none), or the array form of the five members in that order. Other
// members are ignored; a known member given twice, a wrong type, text that is not JSON or
// nesting deeper than core::MAX_JSON_DEPTH gives none.
std::optional<Grant> parse_grant(std::string_view body);

// The grant request body: {"bundle_id","device_model","ios_version","udid"}, compact, sorted.
std::string grant_request_body(std::string_view udid, std::string_view bundle_id, std::string_view ios_version,
                               std::string_view device_model);

// The completion body: {"status":"success"} or {"error":…,"status":"error"}.
std::string grant_completion_body(const std::optional<std::string>& error);

// The request URLs over `base` with every trailing "/" removed. The grant id is one path
// segment, percent-encoded, so "/", "?" or "#" in it cannot move the request (and the bearer
// token) to another path.
std::string grants_url(std::string_view base);
std::string grant_ipa_url(std::string_view base, std::string_view grant_id);
std::string grant_complete_url(std::string_view base, std::string_view grant_id);
std::string path_segment(std::string_view text);

// "404 Not Found" for a status with a standard reason phrase, "600 <unknown status code>" else.
std::string status_with_reason(long status);

// The UDID check that guards the package path: 1 to 64 ASCII letters, digits or "-".
bool is_valid_grant_udid(std::string_view udid);
// The UDID between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_udid(std::string_view udid);

// <home>/Library/Application Support/QXDiagnosticAgent/apps/grants/<udid>/app.ipa, with
// <home> from HOME ("." when unset or not UTF-8). `udid` must have passed the check.
std::filesystem::path grant_ipa_path(std::string_view udid);
// The download in progress beside it: app.ipa.tmp.
std::filesystem::path temporary_ipa_path(const std::filesystem::path& ipa_path);

}  // namespace zavrik_agent::companion_grant

/*
 * Turns the backend's companion grant into values and back: it reads a grant reply, builds the
 * JSON request and completion bodies, builds the request URLs, names HTTP statuses, checks a UDID
 * and places the package on disk. member_names sets one index per Grant member, and both reply
 * forms go through read_member with that index, so the object form looks members up by name and
 * the array form takes them by position. Before the members are read, parse_grant refuses NUL
 * bytes, a leading byte order mark, nesting too deep and a known member given twice.
 */
#include "companion_grant/grant.hpp"

#include <set>

#include "core/folders.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"

namespace zavrik_agent::companion_grant {
namespace {

using core::json;

// The order is the array form's order and read_member's index; the first three are required.
constexpr std::string_view member_names[] = {"id", "master_uuid", "bundle_id", "sha256", "size_bytes"};

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A null leaves `out` as it was, which for a fresh Grant is none.
bool read_optional_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_u64(const json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return true;
  // A negative, fractional or too large number is not a size.
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

// parse_grant only passes 0 to 4, so the default case is size_bytes.
bool read_member(std::size_t index, const json& v, Grant& g) {
  switch (index) {
    case 0: return read_text(v, g.id);
    case 1: return read_text(v, g.master_uuid);
    case 2: return read_text(v, g.bundle_id);
    case 3: return read_optional_text(v, g.sha256);
    default: return read_optional_u64(v, g.size_bytes);
  }
}

std::string_view trim_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace

std::optional<Grant> parse_grant(std::string_view body) {
  // A known member twice is a malformed reply rather than "the last one wins".
  bool duplicate = false;
  std::set<std::string> seen;
  // Depth 1 keys are those of the outermost object only, so a repeated name inside a nested value
  // is not a duplicate; returning true keeps every parsed value.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (auto name : member_names) {
        if (key == name && !seen.insert(key).second) duplicate = true;
      }
    }
    return true;
  };
  // A body with a NUL byte or a leading UTF-8 byte order mark is refused before parsing.
  if (body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The same depth bound as every other outside JSON: a grant is one level deep.
  if (!core::json_depth_within(body)) return std::nullopt;
  // With exceptions off, text that is not JSON comes back as a discarded value instead of
  // throwing.
  json v = json::parse(body.begin(), body.end(), watch, false);
  if (v.is_discarded() || duplicate) return std::nullopt;

  Grant g;
  if (v.is_object()) {
    for (std::size_t i = 0; i < std::size(member_names); ++i) {
      auto it = v.find(std::string(member_names[i]));
      if (it == v.end()) {
        // Indexes 0 to 2 (id, master_uuid, bundle_id) must be present; sha256 and size_bytes may
        // be absent.
        if (i < 3) return std::nullopt;  // required
        continue;
      }
      if (!read_member(i, *it, g)) return std::nullopt;
    }
    return g;
  }
  if (v.is_array()) {
    // The positional form names every member, the optional ones as null at least.
    if (v.size() != std::size(member_names)) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!read_member(i, v[i], g)) return std::nullopt;
    }
    return g;
  }
  return std::nullopt;
}

std::string grant_request_body(std::string_view udid, std::string_view bundle_id, std::string_view ios_version,
                               std::string_view device_model) {
  return core::to_json_text(json{{"bundle_id", bundle_id},
                                 {"device_model", device_model},
                                 {"ios_version", ios_version},
                                 {"udid", udid}});
}

std::string grant_completion_body(const std::optional<std::string>& error) {
  // Success carries no error member at all, not an empty one.
  if (!error) return core::to_json_text(json{{"status", "success"}});
  return core::to_json_text(json{{"error", *error}, {"status", "error"}});
}

// Each byte outside A-Z, a-z, 0-9, "-", "_", "~" and "." becomes "%" and two uppercase hex digits:
// "a/b" gives "a%2Fb", and a byte 0xE9 gives "%E9".
std::string path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // "." and ".." would be removed as dot segments by the HTTP client.
  bool all_dots = text == "." || text == "..";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || (c == '.' && !all_dots);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string grants_url(std::string_view base) {
  return std::string(trim_trailing_slashes(base)) + "/v1/companion-grants";
}

std::string grant_ipa_url(std::string_view base, std::string_view grant_id) {
  return grants_url(base) + "/" + path_segment(grant_id) + "/ipa";
}

std::string grant_complete_url(std::string_view base, std::string_view grant_id) {
  return grants_url(base) + "/" + path_segment(grant_id) + "/complete";
}

namespace {

// Null for any code not listed, such as 306 or 600, which status_with_reason turns into the
// unknown text.
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

}  // namespace

std::string status_with_reason(long status) {
  const char* reason = reason_phrase(status);
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

bool is_valid_grant_udid(std::string_view udid) {
  // The length bound is checked before the loop; with "." and "/" excluded, no UDID can be "..",
  // hold a separator or leave the grants folder.
  if (udid.empty() || udid.size() > 64) return false;
  for (unsigned char c : udid) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string quoted_udid(std::string_view udid) { return core::debug_quoted(udid); }

std::filesystem::path grant_ipa_path(std::string_view udid) {
  // The UDID is one folder under grants, so each device has its own app.ipa.
  return core::support_folder(core::home_folder()) / "apps" / "grants" / std::string(udid) / "app.ipa";
}

std::filesystem::path temporary_ipa_path(const std::filesystem::path& ipa_path) {
  std::filesystem::path tmp = ipa_path;
  // The ".ipa" extension is replaced, so ".../app.ipa" becomes ".../app.ipa.tmp" in the same
  // folder.
  tmp.replace_extension("ipa.tmp");
  return tmp;
}

}  // namespace zavrik_agent::companion_grant

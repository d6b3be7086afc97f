#include "companion_grant/client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "companion_grant/http.hpp"
#include "core/text.hpp"

namespace zavrik_agent::companion_grant {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Keeps a reply body up to MAX_REPLY_BYTES; a longer one ends the transfer.
class text_sink final : public http_body_sink {
 public:
  std::optional<std::string> on_status(long) override { return std::nullopt; }
  std::optional<std::string> on_chunk(std::string_view chunk) override {
    std::size_t room = MAX_REPLY_BYTES - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      overflow = true;
      return std::string("reply body too large");
    }
    return std::nullopt;
  }
  std::string body;
  bool overflow = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

core::outcome<Grant> grant_from_reply(const http_outcome& r, const text_sink& sink) {
  using kind = http_outcome::kind;
  switch (r.what) {
    case kind::no_client:
      return core::fail(r.text);
    case kind::no_reply:
    case kind::cancelled:
      return core::fail("richiesta grant companion");
    case kind::done:
    case kind::body_error:
    case kind::sink_failed:
      break;
  }
  bool complete = r.what == kind::done;
  if (!is_success(r.status)) {
    // A body that could not be read to its end reads as empty; one too long is cut.
    std::string body = complete || sink.overflow ? core::lossy_utf8(sink.body) : std::string();
    return core::fail("grant companion HTTP " + status_with_reason(r.status) + ": " + body);
  }
  if (!complete) return core::fail("JSON grant companion");
  auto grant = parse_grant(sink.body);
  if (!grant) return core::fail("JSON grant companion");
  return std::move(*grant);
}

struct md_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A download reply whose body is not the package: an error, or a redirect that was not followed
// (no Location, or one that could not be), whose body is a page about it.
bool is_refused_download_status(long status) { return status >= 300 && status <= 599; }

// Streams the package into the temporary file: each chunk counted, then hashed and written.
// Unless the package was kept, the temporary file goes with the sink, on whichever thread
// drops it last: the request's own, when the awaiting task was aborted.
class ipa_sink final : public http_body_sink {
 public:
  ipa_sink(std::filesystem::path tmp, std::uint64_t max_bytes) : tmp_(std::move(tmp)), max_bytes_(max_bytes) {}
  ~ipa_sink() override {
    if (!kept_) discard();
    close_file();
  }

  std::optional<std::string> on_status(long status) override {
    if (is_refused_download_status(status)) return std::string("download IPA grant");
    std::error_code ec;
    std::filesystem::create_directories(tmp_.parent_path(), ec);
    if (ec) return ec.message();
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return errno_text(errno);
    created_ = true;
    md_.reset(EVP_MD_CTX_new());
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) return std::string("SHA-256 unavailable");
    return std::nullopt;
  }

  std::optional<std::string> on_chunk(std::string_view chunk) override {
    total_ += chunk.size();
    if (total_ > max_bytes_) {
      return "IPA supera la dimensione massima consentita (" + std::to_string(max_bytes_) + " byte)";
    }
    EVP_DigestUpdate(md_.get(), chunk.data(), chunk.size());
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_text(errno);
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  std::uint64_t total() const { return total_; }

  std::string hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), digest, &len);
    return core::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
  }

  // Closes the file; a failed close (a late write error) is the file system's text.
  std::optional<std::string> close_file() {
    if (fd_ < 0) return std::nullopt;
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return errno_text(errno);
    return std::nullopt;
  }

  // Closes and removes the temporary file, ignoring a failure to remove it.
  void discard() {
    close_file();
    if (std::exchange(created_, false)) {
      std::error_code ec;
      std::filesystem::remove(tmp_, ec);
    }
  }

  // The temporary file became the package: it is no longer this sink's to remove.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path tmp_;
  std::uint64_t max_bytes_;
  std::uint64_t total_ = 0;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
  std::unique_ptr<EVP_MD_CTX, md_free> md_;
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The end of a download: the reply's outcome, then the size and digest checks, then the rename.
core::outcome<void> finish_download(const http_outcome& r, ipa_sink& sink, const Grant& grant,
                                    const std::filesystem::path& ipa_path) {
  using kind = http_outcome::kind;
  auto failed = [&](std::string text) -> core::outcome<void> {
    sink.discard();
    return core::fail(std::move(text));
  };
  switch (r.what) {
    case kind::no_client: return failed(r.text);
    case kind::no_reply:
    case kind::cancelled: return failed("download IPA grant");
    case kind::sink_failed: return failed(r.text);
    case kind::body_error:
      return failed(is_refused_download_status(r.status) ? std::string("download IPA grant") : r.text);
    case kind::done: break;
  }
  if (grant.size_bytes && sink.total() != *grant.size_bytes) {
    return failed("dimensione IPA inattesa: attesi " + std::to_string(*grant.size_bytes) + " byte, ricevuti " +
                  std::to_string(sink.total()));
  }
  std::string digest = sink.hex_digest();
  if (grant.sha256 && !equal_ignoring_ascii_case(*grant.sha256, digest)) {
    return failed("sha256 IPA non corrisponde: atteso " + *grant.sha256 + ", calcolato " + digest);
  }
  if (auto err = sink.close_file()) return failed(*err);
  std::error_code ec;
  std::filesystem::rename(temporary_ipa_path(ipa_path), ipa_path, ec);
  // A failed rename leaves nothing behind either: the package is fetched again next time.
  if (ec) return failed(ec.message());
  sink.keep();
  return {};
}

// Reads and drops a reply: the completion's outcome is not looked at.
class discard_sink final : public http_body_sink {
 public:
  std::optional<std::string> on_status(long) override { return std::nullopt; }
  std::optional<std::string> on_chunk(std::string_view chunk) override {
    kept_ += chunk.size();
    if (kept_ > MAX_REPLY_BYTES) return std::string("reply body too large");
    return std::nullopt;
  }

 private:
  std::size_t kept_ = 0;
};

}  // namespace

awaitable<core::outcome<Grant>> request_grant(std::string base, std::string token, std::string udid,
                                              std::string bundle_id, std::string ios_version,
                                              std::string device_model, backend_bounds bounds) {
  http_request request{"POST", grants_url(base), std::move(token),
                       grant_request_body(udid, bundle_id, ios_version, device_model), bounds.stall_limit};
  request.deadline = bounds.request_deadline;
  auto sink = std::make_shared<text_sink>();
  http_outcome r = co_await run_http(std::move(request), sink);
  co_return grant_from_reply(r, *sink);
}

awaitable<core::outcome<void>> download_grant_ipa(std::string base, std::string token, Grant grant,
                                                  std::filesystem::path ipa_path, std::uint64_t max_bytes,
                                                  backend_bounds bounds) {
  http_request request{"GET", grant_ipa_url(base, grant.id), std::move(token), std::nullopt, bounds.stall_limit};
  request.floor_bytes = bounds.download_floor_bytes;
  auto sink = std::make_shared<ipa_sink>(temporary_ipa_path(ipa_path), max_bytes);
  http_outcome r = co_await run_http(std::move(request), sink);
  co_return finish_download(r, *sink, grant, ipa_path);
}

awaitable<void> complete_grant(std::string base, std::string token, std::string grant_id,
                               std::optional<std::string> error, backend_bounds bounds) {
  http_request request{"POST", grant_complete_url(base, grant_id), std::move(token),
                       grant_completion_body(error), bounds.stall_limit};
  request.deadline = bounds.request_deadline;
  (void)co_await run_http(std::move(request), std::make_shared<discard_sink>());
}

}  // namespace zavrik_agent::companion_grant

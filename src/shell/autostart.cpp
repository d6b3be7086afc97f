#include "shell/autostart.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"

namespace zavrik_agent::shell {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Neither format can carry control characters safely (XML 1.0 forbids most of them,
// and a newline would end the desktop-entry line), and both must be UTF-8.
core::outcome<void> check_writable_text(std::string_view what, std::string_view text) {
  if (!core::is_valid_utf8(text)) return core::fail(std::string(what) + " is not valid UTF-8");
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F)
      return core::fail(std::string(what) + " contains a control character");
  return {};
}

core::outcome<void> check_executable(std::string_view executable) {
  if (executable.empty()) return core::fail("executable path is empty");
  // launchd and the autostart session run the entry from an unknown folder.
  if (executable.front() != '/') return core::fail("executable path is not absolute");
  return check_writable_text("executable path", executable);
}

// Desktop-entry string values escape the backslash; control characters are refused before.
std::string desktop_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

core::outcome<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a sibling temporary file and renames it over `path`, so a reader sees the old
// entry or the new one, never half of one.
core::outcome<void> write_file_atomically(const fs::path& path, std::string_view content) {
  auto dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return core::fail("cannot create folder " + dir.string() + ": " + ec.message());
  }
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return core::fail("cannot create a temporary file in " + dir.string() + ": " + errno_text(errno));
  std::string tmp_path(name.data());

  auto fail_with = [&](std::string what) -> core::outcome<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp_path.c_str());
    return core::fail(std::move(what));
  };
  // mkstemp makes the file 0600; launchd and the session expect the usual 0644.
  if (::fchmod(fd, 0644) != 0) return fail_with("cannot set the mode of " + tmp_path + ": " + errno_text(errno));
  if (auto w = write_all(fd, content); !w) return fail_with("cannot write " + tmp_path + ": " + w.error());
  if (::fsync(fd) != 0) return fail_with("cannot flush " + tmp_path + ": " + errno_text(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail_with("cannot close " + tmp_path + ": " + errno_text(errno));
  if (::rename(tmp_path.c_str(), path.c_str()) != 0)
    return fail_with("cannot replace " + path.string() + ": " + errno_text(errno));

  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

fs::path config_home(const fs::path& home, const std::optional<fs::path>& xdg_config_home) {
  if (xdg_config_home && xdg_config_home->is_absolute()) return *xdg_config_home;
  return home / ".config";
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone % would start a field code, which the launcher expands even inside quotes.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return desktop_string(quoted);
}

core::outcome<std::string> launch_agent_plist(std::string_view label, std::string_view executable) {
  if (auto ok = check_executable(executable); !ok) return ok.take_failure();
  if (auto ok = check_writable_text("label", label); !ok) return ok.take_failure();
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>";
  out += xml_escape(label);
  out +=
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>";
  out += xml_escape(executable);
  out +=
      "</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

core::outcome<std::string> xdg_autostart_entry(std::string_view name, std::string_view executable) {
  if (auto ok = check_executable(executable); !ok) return ok.take_failure();
  if (auto ok = check_writable_text("application name", name); !ok) return ok.take_failure();
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += desktop_string(name);
  out += "\nExec=";
  out += desktop_exec_argument(executable);
  out += "\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

launch_at_login::launch_at_login(std::string app_name, fs::path executable, fs::path home,
                                 std::optional<fs::path> xdg_config_home, autostart_form form)
    : app_name_(std::move(app_name)), executable_(std::move(executable)), form_(form) {
  if (form_ == autostart_form::launch_agent)
    entry_path_ = home / "Library" / "LaunchAgents" / (std::string(LAUNCH_AGENT_LABEL) + ".plist");
  else
    entry_path_ = config_home(home, xdg_config_home) / "autostart" / std::string(AUTOSTART_ENTRY_FILE);
}

core::outcome<std::string> launch_at_login::entry_text() const {
  if (form_ == autostart_form::launch_agent)
    return launch_agent_plist(LAUNCH_AGENT_LABEL, executable_.native());
  return xdg_autostart_entry(app_name_, executable_.native());
}

core::outcome<void> launch_at_login::enable() {
  auto text = entry_text();
  if (!text) return text.take_failure();
  return write_file_atomically(entry_path_, *text);
}

core::outcome<void> launch_at_login::disable() {
  // unlink, not remove: an entry path that is a folder is someone else's, not ours to delete.
  if (::unlink(entry_path_.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return core::fail("cannot remove " + entry_path_.string() + ": " + errno_text(errno));
}

core::outcome<bool> launch_at_login::is_enabled() const {
  std::error_code ec;
  auto st = fs::status(entry_path_, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return core::fail("cannot read " + entry_path_.string() + ": " + ec.message());
  if (st.type() != fs::file_type::regular)
    return core::fail(entry_path_.string() + " exists but is not a file");
  return true;
}

}  // namespace zavrik_agent::shell

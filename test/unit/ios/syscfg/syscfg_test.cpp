// query_syscfg end to end against the simulated phone (test/fixtures/phone_sim), reached through
// USBMUXD_SOCKET_ADDRESS with a fake HOME holding the pairing record.
#include "ios/syscfg/syscfg.hpp"

#include "core/plist.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Declared here so posix_spawn can hand this process's current environment to the simulator child.
extern char** environ;

namespace zavrik_agent::ios::syscfg {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
// Key order matters when checking what the simulator received.
using ordered = nlohmann::ordered_json;
using test_support::scoped_env;

// Fixed interpreter path for both the simulator and pairing.py; SetUp asserts it exists, so a host
// without it fails every test at once instead of failing inside a spawn.
constexpr const char* PYTHON = "/usr/bin/python3";
// Folder holding phone_sim.py and pairing.py, rooted at the fixtures directory the build defines.
const fs::path SIM_DIR = fs::path(ZAVRIK_FIXTURES_DIR) / "phone_sim";
// Used as the simulator phone's udid, as pairing.py's --udid, and as the record's file name under
// HOME, so the three always agree. SetUp skips when /var/lib/lockdown holds a record of this name,
// because the query also searches that path.
const std::string UDID = "00008030-5A7B1C0E9F12802E";
// Log target of the query; the tests compare and check only the messages logged under this name.
const std::string TARGET = "zavrik_agent::ios::syscfg";

// Reads the whole file as bytes. If the file cannot be opened, the range is empty and the result
// is an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so callers can write deep paths into fresh temp dirs, and
// replaces any existing file.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------- pairing material

struct material {
  fs::path record;  // the pairing record plist the simulator and the host share
  // The device key and certificate go only into the simulator's scenario; the host side sees just
  // the record.
  fs::path device_key;
  fs::path device_certificate;
};

// Made once per build folder with the simulator's own pairing tool (making RSA keys is the slow
// part, and ctest runs every test in its own process). A half-made folder is never seen: it is
// built aside and renamed into place.
material pairing_material(const std::string& format) {
  // The cache sits beside the test binary, with one subfolder per key format, so pkcs1 and pkcs8
  // material are kept apart. The path comes from /proc/self/exe, which is Linux-only.
  const fs::path cache = fs::canonical("/proc/self/exe").parent_path() / "syscfg_pairing_cache" / format;
  // The "done" marker is written inside the folder before the folder is moved into place, so its
  // presence means the folder is complete.
  if (!fs::exists(cache / "done")) {
    fs::create_directories(cache.parent_path());
    // The scratch folder and anything still left in it are removed when this block ends.
    test_support::temp_dir scratch("syscfg-pairing");
    const fs::path out = scratch / "material";
    std::vector<std::string> args = {(SIM_DIR / "pairing.py").string(), "--out", out.string(), "--udid", UDID};
    // pairing.py writes the host key in PKCS#8 instead of its default form only when asked.
    if (format == "pkcs8") args.push_back("--pkcs8");
    // Either the program could not be run (the error text is used) or it ran and failed (its
    // stderr is used).
    auto run = core::run_program_sync(PYTHON, args);
    if (!run || !run->success()) {
      throw std::runtime_error("pairing.py failed: " + (run ? run->stderr_text() : run.error()));
    }
    write_file(out / "done", "");
    std::error_code ec;
    // The staging name carries this process's id, so two test processes building at once never
    // share a staging folder. Because it lives beside the cache, the last rename stays within one
    // folder.
    const fs::path staged = cache.string() + ".staged-" + std::to_string(::getpid());
    fs::rename(out, staged, ec);
    if (!ec) fs::rename(staged, cache, ec);  // another process may have won the race: fine
    // A losing or failed rename drops the staged copy. The function still returns paths into the
    // cache folder, which the winning process filled.
    if (ec) fs::remove_all(staged, ec);
  }
  // These are the file names pairing.py writes: the record named after the UDID, plus the device
  // key and certificate.
  return material{cache / (UDID + ".plist"), cache / "device_key.pem", cache / "device_cert.pem"};
}

// The shared record with some keys replaced, for the host's side only.
std::string record_with(const material& m, const std::function<void(core::plist::value&)>& edit) {
  // Always starts from the shared record, so each edit applies to an unchanged copy.
  auto parsed = core::plist::value::parse(read_file(m.record));
  if (!parsed) throw std::runtime_error("pairing record unreadable: " + parsed.error());
  // Rebuilds the record as a flat dict that keeps only string and data values. Values of any other
  // kind are left out before the edit runs.
  auto rebuilt = core::plist::value::dict();
  for (const auto& [key, node] : parsed->ref().items()) {
    if (auto s = node.string_value()) rebuilt.set(key, core::plist::value::string(*s));
    if (auto d = node.data_value()) rebuilt.set(key, core::plist::value::data(*d));
  }
  // The edit runs last, so it can replace a kept key with a value of another kind or add new keys.
  // For example, HostID set as data makes the query report it as missing.
  edit(rebuilt);
  // Serialized as XML, the form the host reads back from the fake HOME.
  return rebuilt.to_xml().value();
}

// ---------------------------------------------------------------- the simulator as a child

class phone_sim {
 public:
  // With tcp the simulator is told port 0 and reports the port it actually got in its READY line.
  enum class transport { unix_socket, tcp };

  // dir_ is built before this body runs, so the scenario, the empty log and stderr.txt all land in
  // it. The log is created empty so requests() finds nothing before the first request.
  explicit phone_sim(const json& scenario, transport t = transport::unix_socket) : dir_("syscfg-sim") {
    write_file(dir_ / "scenario.json", scenario.dump());
    write_file(dir_ / "requests.jsonl", "");
    std::vector<std::string> args = {PYTHON, (SIM_DIR / "phone_sim.py").string(), "--scenario",
                                     (dir_ / "scenario.json").string(), "--log", (dir_ / "requests.jsonl").string(),
                                     "--exit-on-stdin-eof"};
    if (t == transport::unix_socket) {
      args.insert(args.end(), {"--unix", (dir_ / "usbmuxd.sock").string()});
    } else {
      args.insert(args.end(), {"--tcp", "0"});
    }
    // O_CLOEXEC keeps this process's pipe ends out of the child. The dup2 actions below give the
    // child plain fds 0 and 1, which do not carry that flag.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) throw std::runtime_error("posix_spawn_file_actions_init");
    const std::string err = (dir_ / "stderr.txt").string();
    // A failed set-up step fails the start, as posix_spawn's own failure does.
    int rc = posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child's stderr goes to a file, so failures can quote it through stderr_text().
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn runs only when all file actions were set up.
    if (rc == 0) rc = posix_spawn(&pid_, PYTHON, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];  // closing it ends the simulator even if this process dies
    stdout_ = out[0];
    // pid_ = -1 tells stop() there is no child to signal or reap.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start phone_sim");
    }
    // Blocks until the READY line arrives. It throws after 60 s, or at once if the child closes
    // its stdout, quoting its stderr either way.
    address_ = wait_ready();
  }

  // stop() comes first so the child is reaped before the last pipe end closes; dir_ is removed
  // afterwards, as members are destroyed after this body.
  ~phone_sim() {
    stop();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // SIGTERM to the child by its id, then reap it.
  void stop() {
    // Closing stdin lets the simulator end on its own through --exit-on-stdin-eof before any
    // signal arrives.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    // Makes stop() safe to call twice, as happens when run_query stops a hung simulator and the
    // destructor stops it again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Polls for up to 500 × 10 ms, about 5 s, before SIGKILL and a blocking wait. This ensures the
    // child is always reaped.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // As printed after READY: the socket path or 127.0.0.1:PORT.
  const std::string& address() const { return address_; }

  // The simulator's log entries of one side, in arrival order, keys in received order.
  std::vector<ordered> requests(std::string_view side) const {
    // Re-reads the whole log on each call, so it reflects every line the simulator has written so
    // far.
    std::vector<ordered> out;
    std::istringstream lines(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      // Parses without exceptions: a line that is not JSON, such as a partly written last line,
      // comes back discarded and is skipped.
      auto e = ordered::parse(line, nullptr, false);
      // An entry without "side" counts as the empty side, so it matches no named side.
      if (!e.is_discarded() && e.value("side", "") == side) out.push_back(std::move(e));
    }
    return out;
  }

  std::string stderr_text() const { return read_file(dir_ / "stderr.txt"); }

 private:
  // Reads one byte at a time, so nothing past the newline is taken from the pipe.
  std::string wait_ready() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.empty() || line.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("phone_sim not ready: " + stderr_text());
      pollfd p{stdout_, POLLIN, 0};
      // A poll timeout or interruption just loops back to recheck the deadline, so the whole wait
      // stays within 60 s.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      // A read of 0 bytes is EOF, meaning the child exited before becoming ready.
      if (::read(stdout_, &c, 1) != 1) throw std::runtime_error("phone_sim exited: " + stderr_text());
      line += c;
    }
    // Drops the newline. "READY " is six characters, so "READY /tmp/d/usbmuxd.sock" yields
    // "/tmp/d/usbmuxd.sock".
    line.pop_back();
    if (!line.starts_with("READY ")) throw std::runtime_error("phone_sim said: " + line);
    return line.substr(6);
  }

  // Declared first, so it exists before the constructor body writes into it and is removed only
  // after the child has been stopped.
  test_support::temp_dir dir_;
  // -1 means no live child; stop() resets it once the child is reaped.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string address_;
};

// ---------------------------------------------------------------- environment and running

// Runs the query; should it not finish within `guard`, the simulator is stopped so its sockets
// close, and the test fails instead of hanging.
core::outcome<SysCfgInfo> run_query(const std::string& udid, phone_sim& sim, syscfg_bounds bounds = {},
                                    std::chrono::seconds guard = std::chrono::seconds(60)) {
  // Each query gets its own runtime, so no state carries over between runs or rows.
  core::runtime rt;
  std::promise<core::outcome<SysCfgInfo>> done;
  auto fut = done.get_future();
  // The completion handler hands either the coroutine's exception or its outcome to the promise,
  // so fut.get() rethrows the former or returns the latter.
  asio::co_spawn(rt.executor(), query_syscfg(udid, bounds), [&](std::exception_ptr e, core::outcome<SysCfgInfo> r) {
    if (e) done.set_exception(e); else done.set_value(std::move(r));
  });
  // On timeout the test is marked failed and the simulator is stopped. Its sockets then close and
  // the pending reads end with errors, letting the future complete.
  if (fut.wait_for(guard) != std::future_status::ready) {
    ADD_FAILURE() << "query_syscfg did not finish; simulator stderr:\n" << sim.stderr_text();
    sim.stop();
  }
  // Still waits for the completion, which after a timeout comes from the closed sockets.
  return fut.get();
}

// One phone with the shared pairing, and an empty SysCfg unless the test says otherwise.
json phone_json(const material& m) {
  // The pairing paths point the simulator at the same material the host's record comes from; tests
  // replace "syscfg" or add fields on this object through phone().
  return json{{"udid", UDID},
              {"use_defaults", false},
              {"pairing",
               {{"record", m.record.string()},
                {"device_key", m.device_key.string()},
                {"device_certificate", m.device_certificate.string()}}},
              {"syscfg", json::object()}};
}

// A fake HOME with the record (or other bytes) under Library/Lockdown/<UDID>.plist.
struct fake_home {
  test_support::temp_dir dir{"syscfg-home"};
  // This path appears first in the not-found message, ahead of /var/lib/lockdown.
  fs::path record_path() const { return dir / "Library" / "Lockdown" / (UDID + ".plist"); }
  // Writes any bytes, including non-plist text, so tests can give the host a broken record.
  void put_record(const std::string& bytes) const { write_file(record_path(), bytes); }
};

// The TCP address is passed as printed; a socket path gets the "UNIX:" prefix, one of the
// spellings the address test accepts.
std::string env_spelling(const phone_sim& sim, phone_sim::transport t) {
  return t == phone_sim::transport::tcp ? sim.address() : "UNIX:" + sim.address();
}

// Everything one query needs: simulator, HOME with a record, environment.
struct query_setup {
  // The simulator's JSON config; phones[0] is the phone the tests edit.
  json scenario;
  // Bytes written to the fake HOME's record path.
  std::optional<std::string> record;  // none: HOME without a record
  phone_sim::transport transport = phone_sim::transport::unix_socket;
  syscfg_bounds bounds = {};
  std::chrono::seconds guard{60};  // the test's own bound on the query
};

// Allocated and returned through unique_ptr, so the child process and both temp dirs stay put
// while a test inspects the log and stderr. Destruction runs result, then home, then sim.
struct query_run {
  std::unique_ptr<phone_sim> sim;
  fake_home home;
  core::outcome<SysCfgInfo> result;
};

// The simulator starts before the variables are set. The variables hold only while the query runs
// and are restored when this function returns.
std::unique_ptr<query_run> run(const query_setup& s, const std::string& udid = UDID) {
  auto r = std::make_unique<query_run>();
  r->sim = std::make_unique<phone_sim>(s.scenario, s.transport);
  if (s.record) r->home.put_record(*s.record);
  scoped_env mux("USBMUXD_SOCKET_ADDRESS", env_spelling(*r->sim, s.transport));
  scoped_env home("HOME", r->home.dir.path().string());
  // APPDATA is cleared, so the host's own value does not reach the query.
  scoped_env appdata("APPDATA", std::nullopt);
  r->result = run_query(udid, *r->sim, s.bounds, s.guard);
  return r;
}

// `want` ending in ": " is a step's prefix, to be followed by the cause; otherwise the whole text.
void expect_error(const core::outcome<SysCfgInfo>& got, std::string_view want, const std::string& name) {
  ASSERT_FALSE(got) << name << ": unexpected success";
  if (want.ends_with(": ")) {
    EXPECT_TRUE(got.error().starts_with(want)) << name << ": " << got.error();
    EXPECT_GT(got.error().size(), want.size()) << name << ": the cause is named";
  } else {
    EXPECT_EQ(got.error(), want) << name;
  }
}

class query_syscfg_test : public ::testing::Test {
 protected:
  // A real record for the test UDID would sit on a path the query searches, so the test skips
  // rather than run against it. The pkcs1 material is built once per build folder and reused.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(PYTHON));
    if (fs::exists("/var/lib/lockdown/" + UDID + ".plist")) GTEST_SKIP() << "a real record for the test UDID exists";
    pkcs1_ = pairing_material("pkcs1");
  }
  query_setup base() const {
    // One phone and, for the host, exactly the record bytes the simulator holds, so every test
    // starts from a session that succeeds.
    return query_setup{json{{"phones", json::array({phone_json(pkcs1_)})}}, read_file(pkcs1_.record)};
  }
  // Returns a reference into the scenario, valid until the phones array is replaced.
  json& phone(query_setup& s) const { return s.scenario["phones"][0]; }
  material pkcs1_;
};

// ---------------------------------------------------------------- success

TEST_F(query_syscfg_test, reads_and_cleans_the_syscfg_dictionary) {
  // Entries are cleaned by trimming NULs and white space, removing inner spaces and any non-ASCII
  // or invalid bytes, and then dropping results shorter than four characters. Worked example: "
  // FNM 1234\n " becomes "FNM1234", and "A\xC3\xA9B" becomes "AB", which is dropped.
  auto s = base();
  phone(s)["syscfg"] = {
      {"SrNm", "F2LXYZ123"},                                          // text, unchanged
      {"MLB#", {{"$text_data", std::string("C07123456\0\0\0\0", 13)}}},  // NUL padding trimmed
      {"BCMB", {{"$text_data", "  FNM 1234\n "}}},                    // white space trimmed, space removed
      {"NvSn", {{"$text_data", "AB\xC3\xA9" "CD"}}},                  // non-ASCII removed
      {"Bin ", {{"$data", "//5YWVpX"}}},                              // ff fe "XYZW": invalid UTF-8 removed
      {"Mixd", "AB 12"},                                              // four characters left
      {"Shrt", "ABC"},                                                // dropped: three
      {"Accn", "A\xC3\xA9" "B"},                                      // dropped: two remain
      {"Numb", 12345},                                                // dropped: not a text
      {"Pads", {{"$text_data", std::string("\0\0\0", 3)}}},           // dropped: empty
  };
  // Captures logs from before the query starts, so the first debug line is included.
  test_support::log_capture logs;
  auto r = run(s);
  ASSERT_TRUE(r->result) << r->result.error() << "\n" << r->sim->stderr_text();
  const std::unordered_map<std::string, std::string> want = {
      {"SrNm", "F2LXYZ123"}, {"MLB#", "C07123456"}, {"BCMB", "FNM1234"},
      {"NvSn", "ABCD"},      {"Bin ", "XYZW"},      {"Mixd", "AB12"},
  };
  // Compared as an unordered_map: order is not checked, but the set of keys is, so every dropped
  // entry must be absent.
  EXPECT_EQ(r->result->entries, want);

  // HostID comes from the shared record, since the log quotes the record the host loaded.
  const std::string host_id = core::plist::value::parse(read_file(pkcs1_.record))->ref().get("HostID").string_value().value();
  // The exact debug sequence of a success. In the StartService line, raw 49152 is 0xC000; its two
  // bytes swapped give 0x00C0, which is 192.
  const std::vector<std::string> debug = {
      "Pairing record letto da: " + r->home.record_path().string(),
      "Pairing record loaded for " + UDID + ", HostID=" + host_id,
      "query_syscfg: DeviceID=1 for UDID=" + UDID,
      "lockdown QueryType: Some(\"com.apple.mobile.lockdown\")",
      "lockdown StartSession: EnableSessionSSL=true",
      "lockdown StartService com.apple.mobile.diagnostics_relay: port=192 (raw=49152)",
      "query_syscfg: got SysCfgDict response",
  };
  EXPECT_EQ(logs.messages(spdlog::level::debug, TARGET), debug);
  // On success nothing under the query's target is logged above debug.
  for (const auto& l : logs.lines()) {
    if (l.target == TARGET) EXPECT_EQ(l.level, spdlog::level::debug) << l.message;
  }
}

TEST_F(query_syscfg_test, wire_requests_tags_and_port_byte_order) {
  auto s = base();
  // Both Connect requests below must carry this id, not the default.
  phone(s)["device_id"] = 7;
  phone(s)["first_service_port"] = 0xC1F2;  // sent as 0xF2C1
  auto r = run(s);
  ASSERT_TRUE(r->result) << r->result.error();

  auto mux = r->sim->requests("usbmuxd");
  // Three requests over two connections. The second connection starts again at tag 1, so tags
  // count per connection.
  ASSERT_EQ(mux.size(), 3u);
  // First connection: ListDevices (tag 1), Connect to lockdown (tag 2); second: Connect (tag 1).
  EXPECT_EQ(mux[0]["conn"], mux[1]["conn"]);
  EXPECT_NE(mux[0]["conn"], mux[2]["conn"]);
  const unsigned tags[] = {1, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mux[i]["header"]["tag"], tags[i]) << i;
    EXPECT_EQ(mux[i]["header"]["version"], 1) << i;
    EXPECT_EQ(mux[i]["header"]["type"], 8) << i;
  }
  EXPECT_EQ(mux[0]["request"], ordered::parse(R"({"MessageType":"ListDevices","ClientVersionString":"zavrik-agent","ProgName":"zavrik-agent"})"));
  EXPECT_EQ(mux[1]["request"], ordered::parse(R"({"MessageType":"Connect","DeviceID":7,"PortNumber":32498,"ProgName":"zavrik-agent"})"));
  EXPECT_EQ(mux[2]["request"], ordered::parse(R"({"MessageType":"Connect","DeviceID":7,"PortNumber":62145,"ProgName":"zavrik-agent"})"));
  // Documents that 62145, the PortNumber expected above, is 0xF2C1, the byte-swapped scenario
  // port.
  EXPECT_EQ(0xF2C1, 62145);

  const std::string host_id = core::plist::value::parse(read_file(pkcs1_.record))->ref().get("HostID").string_value().value();
  auto lockdown = r->sim->requests("lockdown");
  // QueryType and StartSession go in plain text; StartService is the only request sent after TLS
  // starts.
  ASSERT_EQ(lockdown.size(), 3u) << "no request after StartService";
  EXPECT_EQ(lockdown[0]["request"], ordered::parse(R"({"Request":"QueryType"})"));
  EXPECT_EQ(lockdown[0]["tls"], false);
  // StartSession must send the record's HostID, and nothing else besides the request name.
  EXPECT_EQ(lockdown[1]["request"], (ordered{{"Request", "StartSession"}, {"HostID", host_id}}));
  EXPECT_EQ(lockdown[1]["tls"], false);
  EXPECT_EQ(lockdown[2]["request"], ordered::parse(R"({"Request":"StartService","Service":"com.apple.mobile.diagnostics_relay"})"));
  EXPECT_EQ(lockdown[2]["tls"], true);

  auto tls = r->sim->requests("tls");
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0]["event"], "handshake_ok");
  EXPECT_EQ(tls[0]["client_certificate"], "commonName=Simulated Host");
  // Either TLS version passes; the phone may negotiate either one.
  EXPECT_TRUE(tls[0]["version"] == "TLSv1.2" || tls[0]["version"] == "TLSv1.3") << tls[0]["version"];

  auto diag = r->sim->requests("diagnostics");
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0]["request"], ordered::parse(R"({"Request":"SysCfgDict"})"));
  // The relay listened on the scenario's port, while usbmuxd's Connect carried its swapped form,
  // so the swap is correct end to end.
  EXPECT_EQ(diag[0]["port"], 0xC1F2);
}

TEST_F(query_syscfg_test, usbmuxd_address_spellings_and_reply_forms) {
  struct row {
    std::string name;
    phone_sim::transport transport;
    std::function<std::string(const phone_sim&)> spelling;
    std::function<void(query_setup&)> edit;
  };
  // A no-op edit for the rows that vary only the address spelling.
  auto none = [](query_setup&) {};
  const row rows[] = {
      {"UNIX:/path", phone_sim::transport::unix_socket, [](const phone_sim& s) { return "UNIX:" + s.address(); }, none},
      {"unix:///path", phone_sim::transport::unix_socket, [](const phone_sim& s) { return "unix://" + s.address(); }, none},
      {"/path", phone_sim::transport::unix_socket, [](const phone_sim& s) { return s.address(); }, none},
      {"127.0.0.1:PORT", phone_sim::transport::tcp, [](const phone_sim& s) { return s.address(); }, none},
      {"binary replies everywhere", phone_sim::transport::unix_socket,
       [](const phone_sim& s) { return "UNIX:" + s.address(); },
       [this](query_setup& q) {
         // Both usbmuxd and the phone answer with binary plists.
         q.scenario["usbmuxd_reply_format"] = "binary";
         phone(q)["reply_format"] = "binary";
       }},
      {"odd usbmuxd reply headers", phone_sim::transport::unix_socket,
       [](const phone_sim& s) { return "UNIX:" + s.address(); },
       [](query_setup& q) { q.scenario["usbmuxd_faults"] = {{"ListDevices", "odd_header"}}; }},
      {"PKCS#8 host key", phone_sim::transport::unix_socket, [](const phone_sim& s) { return "UNIX:" + s.address(); },
       [](query_setup& q) {
         // The pkcs8 material replaces both the simulator's phone and the host's record, so the
         // two sides still match.
         auto m8 = pairing_material("pkcs8");
         q.scenario["phones"][0] = phone_json(m8);
         q.record = read_file(m8.record);
       }},
      {"binary pairing record", phone_sim::transport::unix_socket,
       [](const phone_sim& s) { return "UNIX:" + s.address(); },
       [](query_setup& q) { q.record = core::plist::value::parse(*q.record)->to_binary().value(); }},
  };
  // Each row starts its own simulator and HOME. Its scoped_env values are restored at the end of
  // the iteration, before the next row sets them.
  for (const auto& r : rows) {
    auto s = base();
    r.edit(s);
    phone(s)["syscfg"] = {{"SrNm", "F2LXYZ123"}};
    phone_sim sim(s.scenario, r.transport);
    fake_home home;
    home.put_record(*s.record);
    // The spelling is built after the simulator starts, since the socket path or port is known
    // only from READY.
    scoped_env mux("USBMUXD_SOCKET_ADDRESS", r.spelling(sim));
    scoped_env h("HOME", home.dir.path().string());
    auto got = run_query(UDID, sim);
    ASSERT_TRUE(got) << r.name << ": " << got.error() << "\n" << sim.stderr_text();
    EXPECT_EQ(got->entries.at("SrNm"), "F2LXYZ123") << r.name;
  }
}

TEST_F(query_syscfg_test, udid_matching_against_the_listed_serials) {
  struct row {
    std::string name;
    std::string serial;   // what usbmuxd lists
    std::string udid;     // what the caller asks for
    bool found;
  };
  // Dashes are ignored on either side when matching the listed serial; letter case is not.
  const row rows[] = {
      {"dashes in the UDID only", "00008030AB7B1C0E9F12802E", "00008030-AB7B1C0E9F12802E", true},
      {"dashes in the serial only", "00008030-AB7B1C0E9F12802E", "00008030AB7B1C0E9F12802E", true},
      {"case differs", "00008030-AB7B1C0E9F12802E", "00008030-ab7b1c0e9f12802e", false},
  };
  for (const auto& r : rows) {
    auto s = base();
    phone(s)["serial_number"] = r.serial;
    phone(s)["syscfg"] = {{"SrNm", "F2LXYZ123"}};
    phone_sim sim(s.scenario);
    fake_home home;
    // The record is filed under the caller's spelling, so finding it never fails. A failure can
    // only come from matching the usbmuxd listing.
    write_file(home.dir / "Library" / "Lockdown" / (r.udid + ".plist"), *s.record);
    scoped_env mux("USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.address());
    scoped_env h("HOME", home.dir.path().string());
    auto got = run_query(r.udid, sim);
    if (r.found) {
      EXPECT_TRUE(got) << r.name << ": " << got.error();
    } else {
      expect_error(got, "Device " + r.udid + " not found in usbmuxd device list", r.name);
    }
  }
}

// ---------------------------------------------------------------- failures

// ---------------------------------------------------------------- the record from usbmuxd

// No readable file: usbmuxd is asked on a connection of its own, and its record opens the session.
TEST_F(query_syscfg_test, without_a_record_file_usbmuxd_gives_the_record) {
  auto s = base();
  // With no file in HOME, the host asks usbmuxd for the record.
  s.record.reset();
  phone(s)["syscfg"] = {{"SrNm", "F2LXYZ123"}};
  test_support::log_capture logs;
  auto r = run(s);
  ASSERT_TRUE(r->result) << r->result.error() << "\n" << r->sim->stderr_text();
  EXPECT_EQ(r->result->entries.at("SrNm"), "F2LXYZ123");

  auto mux = r->sim->requests("usbmuxd");
  // ReadPairRecord first, on its own connection, then ListDevices and the two Connects of a normal
  // run.
  ASSERT_EQ(mux.size(), 4u);
  EXPECT_EQ(mux[0]["request"], (ordered{{"MessageType", "ReadPairRecord"},
                                        {"PairRecordID", UDID},
                                        {"ClientVersionString", "zavrik-agent"},
                                        {"ProgName", "zavrik-agent"}}));
  EXPECT_EQ(mux[0]["header"]["tag"], 1);
  EXPECT_EQ(mux[1]["request"]["MessageType"], "ListDevices");
  EXPECT_EQ(mux[1]["header"]["tag"], 1) << "the listing has a fresh connection";
  EXPECT_NE(mux[0]["conn"], mux[1]["conn"]);

  const std::string host_id = core::plist::value::parse(read_file(pkcs1_.record))->ref().get("HostID").string_value().value();
  auto debug = logs.messages(spdlog::level::debug, TARGET);
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug[0], "Pairing record letto da: usbmuxd");
  EXPECT_EQ(debug[1], "Pairing record loaded for " + UDID + ", HostID=" + host_id);
}

// When neither a file nor usbmuxd gives a record, the text is the files' alone.
TEST_F(query_syscfg_test, no_record_anywhere_lists_the_paths_searched) {
  // The message lists the HOME path first and then /var/lib/lockdown; usbmuxd is never named in
  // it.
  auto not_found = [](const fake_home& h) {
    return "Pairing record non trovato. Percorsi cercati:\n" + h.record_path().string() + "\n/var/lib/lockdown/" +
           UDID + ".plist";
  };
  // Installs one failure of the phone's usbmuxd ReadPairRecord reply on phones[0].
  auto fault = [](json f) { return [f](query_setup& q) { q.scenario["phones"][0]["faults"] = {{"usbmuxd", {{"ReadPairRecord", f}}}}; }; };
  struct row {
    std::string name;
    std::function<void(query_setup&)> edit;
  };
  // Every way usbmuxd can fail to give a record leads to the same text as having no record at all.
  const row rows[] = {
      {"usbmuxd has none (Number 2)", [](query_setup& q) { q.scenario["phones"][0]["serve_pair_record"] = false; }},
      {"closed instead of a reply", fault("close")},
      {"truncated header", fault("truncated_header")},
      {"huge length", fault("huge_length")},
      {"empty body", fault("empty_body")},
      {"body not a plist", fault("not_plist")},
      {"closed mid-frame", fault("close_mid_frame")},
  };
  for (const auto& r : rows) {
    auto s = base();
    s.record.reset();
    r.edit(s);
    auto q = run(s);
    expect_error(q->result, not_found(q->home), r.name);
    auto mux = q->sim->requests("usbmuxd");
    // After the record fails, the query stops: no ListDevices or Connect follows.
    ASSERT_EQ(mux.size(), 1u) << r.name << ": nothing is asked after the record";
    EXPECT_EQ(mux[0]["request"]["MessageType"], "ReadPairRecord") << r.name;
  }

  // usbmuxd not there at all.
  auto s = base();
  s.record.reset();
  // The simulator still runs so run_query has a process to stop and stderr to show.
  phone_sim sim(s.scenario);
  fake_home home;
  // The socket path names a file that does not exist in the fake HOME, so connecting to usbmuxd
  // fails.
  scoped_env mux("USBMUXD_SOCKET_ADDRESS", "UNIX:" + (home.dir / "no-usbmuxd.sock").string());
  scoped_env h("HOME", home.dir.path().string());
  scoped_env appdata("APPDATA", std::nullopt);
  expect_error(run_query(UDID, sim), not_found(home), "usbmuxd unreachable");
}

// A record from usbmuxd is checked as a file's would be.
TEST_F(query_syscfg_test, a_served_record_is_checked_like_a_file) {
  // The simulator serves this file, whose HostPrivateKey is a string, instead of the shared
  // record; the host has no file of its own.
  test_support::temp_dir dir("syscfg-served");
  const auto served = dir / "served.plist";
  write_file(served, record_with(pkcs1_, [](core::plist::value& d) {
               d.set("HostPrivateKey", core::plist::value::string("not data"));
             }));
  auto s = base();
  s.record.reset();
  phone(s)["pairing"]["record"] = served.string();
  auto r = run(s);
  // The text matches what a file with the same defect gives.
  expect_error(r->result, "Pairing record: missing HostPrivateKey", "served record without a key");
}

struct failure_row {
  std::string name;
  std::function<void(query_setup&, json& phone)> edit;
  // Compared through expect_error, so a trailing ": " means only the prefix is checked.
  std::string error;  // whole text, or a step's prefix ending in ": "
};

void run_failure_rows(const query_setup& base_setup, const std::vector<failure_row>& rows) {
  for (const auto& row : rows) {
    // Each row edits its own copy of the base setup, so edits never accumulate across rows.
    auto s = base_setup;
    row.edit(s, s.scenario["phones"][0]);
    auto r = run(s);
    expect_error(r->result, row.error, row.name);
    // Shows the simulator's stderr only when a whole-text expectation failed; prefix rows are
    // already checked by expect_error.
    if (!r->result && !row.error.ends_with(": ") && r->result.error() != row.error) {
      ADD_FAILURE() << row.name << " simulator stderr:\n" << r->sim->stderr_text();
    }
  }
}

TEST_F(query_syscfg_test, record_device_and_session_failures) {
  // Builds a row edit that gives the host an edited copy of the shared record while the simulator
  // keeps the original.
  auto record_edit = [this](std::function<void(core::plist::value&)> edit) {
    return [this, edit](query_setup& s, json&) { s.record = record_with(pkcs1_, edit); };
  };
  // A key present with the wrong kind, as with HostID stored as data, gets the same "missing"
  // message as an absent key. A bad host key shows up only when the identity is loaded after
  // StartSession, so earlier steps still succeed.
  const std::vector<failure_row> rows = {
      {"record not a plist", [](query_setup& s, json&) { s.record = "not a plist"; }, "Cannot parse pairing record: "},
      {"record an array", [](query_setup& s, json&) { s.record = core::plist::value::array().to_xml().value(); },
       "Pairing record: not a plist dict"},
      {"HostID stored as data", record_edit([](core::plist::value& d) { d.set("HostID", core::plist::value::data("ABC")); }),
       "Pairing record: missing HostID"},
      {"HostCertificate as text",
       record_edit([](core::plist::value& d) { d.set("HostCertificate", core::plist::value::string("x")); }),
       "Pairing record: missing HostCertificate"},
      {"phone not listed", [](query_setup&, json& p) { p["listed"] = false; },
       "Device " + UDID + " not found in usbmuxd device list"},
      {"phone only on the network", [](query_setup&, json& p) { p["connection_type"] = "Network"; },
       "Device " + UDID + " not found in usbmuxd device list"},
      {"Connect to lockdown refused", [](query_setup&, json& p) { p["faults"] = {{"connect_refused", 3}}; },
       "usbmuxd Connect refused: code 3"},
      {"Connect to the service refused",
       [](query_setup&, json& p) { p["faults"] = {{"connect_refused", {{"service", 5}}}}; },
       "usbmuxd Connect refused: code 5"},
      {"StartSession refused", [](query_setup&, json& p) { p["host_id"] = "ANOTHER-HOST"; },
       "StartSession: device error: InvalidHostID"},
      {"unreadable host key (after StartSession)",
       record_edit([](core::plist::value& d) { d.set("HostPrivateKey", core::plist::value::data("not a key")); }),
       "Failed to load pairing identity: "},
      {"TLS: phone closes during the handshake", [](query_setup&, json& p) { p["faults"] = {{"tls", "close_during_handshake"}}; },
       "TLS handshake with device failed: "},
      {"TLS: phone answers with garbage", [](query_setup&, json& p) { p["faults"] = {{"tls", "garbage"}}; },
       "TLS handshake with device failed: "},
      {"TLS: phone offers only TLS 1.0 and 1.1", [](query_setup&, json& p) { p["faults"] = {{"tls", "old_version"}}; },
       "TLS handshake with device failed: "},
      {"TLS: phone refuses the host certificate", [](query_setup&, json& p) { p["faults"] = {{"tls", "wrong_ca"}}; },
       "TLS handshake with device failed: "},
      {"StartService error, Port present too",
       [](query_setup&, json& p) { p["lockdown_replies"] = {{"StartService", {{"Error", "ServiceProhibited"}}}}; },
       "StartService: device error: ServiceProhibited"},
      {"StartService without Port", [](query_setup&, json& p) { p["lockdown_replies"] = {{"StartService", {{"Port", nullptr}}}}; },
       "StartService: no Port in response"},
      {"StartService Port as text", [](query_setup&, json& p) { p["lockdown_replies"] = {{"StartService", {{"Port", "49152"}}}}; },
       "StartService: no Port in response"},
      {"SysCfgDict status Failure",
       [](query_setup&, json& p) { p["diagnostics_replies"] = {{"SysCfgDict", {{"Status", "Failure"}}}}; },
       "SysCfgDict: status=Failure"},
      {"SysCfgDict without Diagnostics",
       [](query_setup&, json& p) { p["diagnostics_replies"] = {{"SysCfgDict", {{"Diagnostics", nullptr}}}}; },
       "SysCfgDict: Diagnostics/SysCfgDict not found in response"},
      {"SysCfgDict reply not a dict",
       [](query_setup&, json& p) { p["diagnostics_replies"] = {{"SysCfgDict", {{"$replace", json::array({"x"})}}}}; },
       "SysCfgDict: response is not a dict"},
  };
  run_failure_rows(base(), rows);
}

TEST_F(query_syscfg_test, accepted_reply_variants) {
  struct row {
    std::string name;
    std::function<void(json& phone)> edit;
  };
  // A null value takes the key out of the reply. start_tls makes the simulator begin TLS even
  // though its reply does not ask for it.
  const row rows[] = {
      {"StartSession without EnableSessionSSL, TLS still follows",
       [](json& p) {
         p["lockdown_replies"] = {{"StartSession", {{"EnableSessionSSL", nullptr}}}};
         p["start_tls"] = true;
       }},
      {"StartSession reply not a dictionary, TLS still follows",
       [](json& p) {
         p["lockdown_replies"] = {{"StartSession", {{"$replace", json::array({"x"})}}}};
         p["start_tls"] = true;
         p["keep_session"] = true;
       }},
      {"SysCfgDict without Status", [](json& p) { p["diagnostics_replies"] = {{"SysCfgDict", {{"Status", nullptr}}}}; }},
  };
  for (const auto& r : rows) {
    auto s = base();
    phone(s)["syscfg"] = {{"SrNm", "F2LXYZ123"}};
    r.edit(phone(s));
    test_support::log_capture logs;
    auto q = run(s);
    ASSERT_TRUE(q->result) << r.name << ": " << q->result.error() << "\n" << q->sim->stderr_text();
    EXPECT_EQ(q->result->entries.at("SrNm"), "F2LXYZ123") << r.name;
    // Only the StartSession rows expect the flag logged as false, with the TLS handshake still
    // completing.
    if (r.name.starts_with("StartSession")) {
      EXPECT_TRUE(logs.contains(spdlog::level::debug, "lockdown StartSession: EnableSessionSSL=false")) << r.name;
      ASSERT_EQ(q->sim->requests("tls").size(), 1u) << r.name;
      EXPECT_EQ(q->sim->requests("tls")[0]["event"], "handshake_ok") << r.name;
    }
  }
}

// ---------------------------------------------------------------- hostile peers

TEST_F(query_syscfg_test, hostile_usbmuxd_replies) {
  // Faults apply to the usbmuxd reply to ListDevices; connect_fault targets the Connect to
  // lockdown instead.
  auto fault = [](json f) { return [f](query_setup& s, json&) { s.scenario["usbmuxd_faults"] = {{"ListDevices", f}}; }; };
  auto connect_fault = [](json f) {
    return [f](query_setup&, json& p) { p["faults"] = {{"usbmuxd", {{"Connect:lockdown", f}}}}; };
  };
  // The usbmuxd header is 16 bytes, so lengths 15 and 3 are rejected and 16 leaves an empty body.
  // The cap counts the header: 16 + (64 << 20) + 1 = 67108881, one byte over. 4294967295 is the
  // largest 32-bit length.
  const std::vector<failure_row> rows = {
      {"closed instead of a reply", fault("close"), "usbmuxd read hdr: "},
      {"truncated header", fault("truncated_header"), "usbmuxd read hdr: "},
      {"header length 15", fault("short_length"), "usbmuxd: bad header length 15"},
      {"header length 3", fault({{"kind", "short_length"}, {"length", 3}}), "usbmuxd: bad header length 3"},
      {"header length 16: empty body", fault("empty_body"), "usbmuxd plist parse: "},
      {"huge length", fault("huge_length"), "usbmuxd read body: message too large (4294967295 bytes)"},
      {"length just over the cap", fault({{"kind", "huge_length"}, {"length", 16 + (64 << 20) + 1}}),
       "usbmuxd read body: message too large (67108881 bytes)"},
      {"closed mid-frame", fault("close_mid_frame"), "usbmuxd read body: "},
      {"body not a plist", fault("not_plist"), "usbmuxd plist parse: "},
      {"Connect reply truncated", connect_fault("truncated_header"), "usbmuxd read hdr: "},
      {"Connect reply not a plist", connect_fault("not_plist"), "usbmuxd plist parse: "},
      {"Connect to lockdown: Number as text",
       [](query_setup&, json& p) { p["connect_replies"] = {{"Connect:lockdown", {{"Number", "0"}}}}; },
       "Connect: no Number in response"},
      {"Connect to the service: Number negative",
       [](query_setup&, json& p) { p["connect_replies"] = {{"Connect:service", {{"Number", -1}}}}; },
       "Connect: no Number in response"},
      {"Connect to the service refused with code 3",
       [](query_setup&, json& p) { p["connect_replies"] = {{"Connect:service", {{"Number", 3}}}}; },
       "usbmuxd Connect refused: code 3"},
      {"ListDevices reply an array",
       [](query_setup& s, json&) { s.scenario["list_devices_reply"] = {{"$replace", json::array()}}; },
       "ListDevices: response not a dict"},
      {"ListDevices without DeviceList",
       [](query_setup& s, json&) { s.scenario["list_devices_reply"] = {{"DeviceList", nullptr}}; },
       "ListDevices: no DeviceList key"},
  };
  run_failure_rows(base(), rows);
}

TEST_F(query_syscfg_test, hostile_lockdown_and_relay_replies) {
  // Faults apply to the phone's lockdown reply to the named request; relay faults apply to the
  // reply to SysCfgDict.
  auto lockdown = [](const char* request, json f) {
    return [request, f](query_setup&, json& p) { p["faults"] = {{"lockdown", {{request, f}}}}; };
  };
  auto relay = [](json f) { return [f](query_setup&, json& p) { p["faults"] = {{"diagnostics", {{"SysCfgDict", f}}}}; }; };
  // The relay's faults produce lockdown-prefixed errors, since both use the same framing. Its cap
  // counts the body only: (64 << 20) + 1 = 67108865 is one byte over. A zero length yields an
  // empty frame that fails to parse.
  const std::vector<failure_row> rows = {
      {"QueryType: closed", lockdown("QueryType", "close"), "lockdown read len: "},
      {"QueryType: truncated length", lockdown("QueryType", "truncated_header"), "lockdown read len: "},
      {"QueryType: huge length", lockdown("QueryType", "huge_length"),
       "lockdown read body: frame too large (4294967295 bytes)"},
      {"QueryType: length 0", lockdown("QueryType", "short_length"), "lockdown plist parse: "},
      {"StartSession: not a plist", lockdown("StartSession", "not_plist"), "lockdown plist parse: "},
      {"StartSession: closed mid-frame", lockdown("StartSession", "close_mid_frame"), "lockdown read body: "},
      {"StartService over TLS: truncated length", lockdown("StartService", "truncated_header"), "lockdown read len: "},
      {"StartService over TLS: huge length", lockdown("StartService", "huge_length"),
       "lockdown read body: frame too large (4294967295 bytes)"},
      {"StartService over TLS: closed mid-frame", lockdown("StartService", "close_mid_frame"), "lockdown read body: "},
      {"StartService over TLS: not a plist", lockdown("StartService", "not_plist"), "lockdown plist parse: "},
      {"SysCfgDict: closed", relay("close"), "lockdown read len: "},
      {"SysCfgDict: huge length", relay({{"kind", "huge_length"}, {"length", (64 << 20) + 1}}),
       "lockdown read body: frame too large (67108865 bytes)"},
      {"SysCfgDict: closed mid-frame", relay("close_mid_frame"), "lockdown read body: "},
      {"SysCfgDict: not a plist", relay("not_plist"), "lockdown plist parse: "},
      {"SysCfgDict: empty frame", relay("empty_body"), "lockdown plist parse: "},
  };
  run_failure_rows(base(), rows);
}

// ---------------------------------------------------------------- peers that stop answering

// Bounds short enough for a test, long enough for the simulator's own answers.
constexpr syscfg_bounds short_bounds{.step = std::chrono::milliseconds(500), .whole = std::chrono::seconds(20)};

// A peer that falls silent at any step, before a reply or in the middle of one, costs that
// step's bound: the query fails with the step's text and never waits on it for ever.
TEST_F(query_syscfg_test, a_peer_silent_at_any_step_costs_one_bound) {
  auto usbmuxd = [](const char* stage, const char* kind) {
    return [stage, kind](query_setup& s, json&) { s.scenario["usbmuxd_faults"] = {{stage, kind}}; };
  };
  auto phone_fault = [](const char* group, const char* stage, const char* kind) {
    return [group, stage, kind](query_setup&, json& p) { p["faults"] = {{group, {{stage, kind}}}}; };
  };
  // The message a step gives when its 500 ms bound ends.
  const std::string late = "timed out after 500 ms";
  const std::vector<failure_row> rows = {
      {"usbmuxd takes ListDevices and stays silent", usbmuxd("ListDevices", "no_reply"), "usbmuxd read hdr: " + late},
      {"ListDevices reply stops mid-frame", usbmuxd("ListDevices", "stall_mid_frame"), "usbmuxd read body: " + late},
      {"Connect to lockdown unanswered", phone_fault("usbmuxd", "Connect:lockdown", "no_reply"),
       "usbmuxd read hdr: " + late},
      {"QueryType unanswered", phone_fault("lockdown", "QueryType", "no_reply"), "lockdown read len: " + late},
      {"lockdown stops after its first reply", phone_fault("lockdown", "StartSession", "no_reply"),
       "lockdown read len: " + late},
      {"StartSession reply stops mid-frame", phone_fault("lockdown", "StartSession", "stall_mid_frame"),
       "lockdown read body: " + late},
      {"TLS handshake stalls", [](query_setup&, json& p) { p["faults"] = {{"tls", "stall_during_handshake"}}; },
       "TLS handshake with device failed: " + late},
      {"StartService over TLS unanswered", phone_fault("lockdown", "StartService", "no_reply"),
       "lockdown read len: " + late},
      {"StartService over TLS stops mid-frame", phone_fault("lockdown", "StartService", "stall_mid_frame"),
       "lockdown read body: " + late},
      {"Connect to the service unanswered", phone_fault("usbmuxd", "Connect:service", "no_reply"),
       "usbmuxd read hdr: " + late},
      {"SysCfgDict unanswered", phone_fault("diagnostics", "SysCfgDict", "no_reply"), "lockdown read len: " + late},
      {"SysCfgDict stops mid-frame", phone_fault("diagnostics", "SysCfgDict", "stall_mid_frame"),
       "lockdown read body: " + late},
  };
  // Each row should fail after about 500 ms. The 10 s guard stops a hang well before the default
  // 60 s.
  auto s = base();
  s.bounds = short_bounds;
  s.guard = std::chrono::seconds(10);
  run_failure_rows(s, rows);

  // Without a record file the record is asked of usbmuxd, which stays silent: the bound
  // ends that wait too, and the query reports the files it tried.
  s.record = std::nullopt;
  s.scenario["usbmuxd_faults"] = {{"ReadPairRecord", "no_reply"}};
  auto r = run(s);
  ASSERT_FALSE(r->result);
  EXPECT_TRUE(r->result.error().starts_with("Pairing record non trovato. Percorsi cercati:\n")) << r->result.error();
}

// The step bound is per step: a peer slow at every step, each within its bound, still answers
// though the steps together outlast one step bound. The whole bound holds their sum.
TEST_F(query_syscfg_test, the_whole_query_has_a_bound_of_its_own) {
  // Delays five replies (ListDevices, QueryType, StartSession, StartService and SysCfgDict) by the
  // same amount each.
  auto slow_steps = [](query_setup& s, int ms) {
    const json delay = {{"kind", "delay"}, {"ms", ms}};
    s.scenario["usbmuxd_faults"] = {{"ListDevices", delay}};
    s.scenario["phones"][0]["faults"] = {{"lockdown", {{"QueryType", delay}, {"StartSession", delay}, {"StartService", delay}}},
                                  {"diagnostics", {{"SysCfgDict", delay}}}};
    s.scenario["phones"][0]["syscfg"] = {{"SrNm", "F2LXYZ123"}};
  };
  {
    auto s = base();
    // 5 × 250 ms = 1250 ms in all, more than one 1000 ms step bound, yet each step fits, so the
    // query succeeds.
    slow_steps(s, 250);
    s.bounds = {.step = std::chrono::milliseconds(1000), .whole = std::chrono::seconds(20)};
    auto r = run(s);
    ASSERT_TRUE(r->result) << r->result.error();
    EXPECT_EQ(r->result->entries.at("SrNm"), "F2LXYZ123");
  }
  {
    auto s = base();
    slow_steps(s, 250);
    // The same 1250 ms of delays cannot fit in a 700 ms whole bound. The query fails with the
    // whole bound's message, and no step bound is reached.
    s.bounds = {.step = std::chrono::milliseconds(1000), .whole = std::chrono::milliseconds(700)};
    s.guard = std::chrono::seconds(10);
    auto r = run(s);
    expect_error(r->result, "SysCfg query: timed out after 700 ms", "slow in all");
  }
}

}  // namespace
}  // namespace zavrik_agent::ios::syscfg

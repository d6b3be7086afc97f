// usbmuxd and lockdown framing: pure encode/decode tables, then the same readers and writers on a
// socket pair whose far end is scripted byte by byte.
#include "ios/syscfg/io_bound.hpp"
#include "ios/syscfg/lockdown.hpp"
#include "ios/syscfg/lockdown_proto.hpp"
#include "ios/syscfg/usbmux.hpp"
#include "ios/syscfg/usbmux_proto.hpp"

#include "support/async.hpp"
#include "support/wait_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zavrik_agent::ios::syscfg {
namespace {

using core::plist::kind;
using core::plist::value;

// Builds a byte string from int values, each narrowed to a char, so tests can spell raw bytes
// without escape sequences.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Four bytes, least significant first: le32(0x11223344) gives 0x44, 0x33, 0x22, 0x11.
std::string le32(std::uint32_t v) {
  return bytes_of({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
}

// The 16-byte usbmuxd header as four little-endian words. length counts the header itself, so a
// message with an N-byte body carries 16 + N. Version 1 and type 8 are what usbmux_send writes.
std::string usbmux_head(std::uint32_t length, std::uint32_t version = 1, std::uint32_t type = 8, std::uint32_t tag = 1) {
  return le32(length) + le32(version) + le32(type) + le32(tag);
}

// Four bytes, most significant first, as used by the lockdown length prefix: be32(0x01020304)
// gives 1, 2, 3, 4.
std::string be32(std::uint32_t v) {
  return bytes_of({int(v >> 24 & 0xFF), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}


// Serialises a plist to XML text; value() assumes serialisation succeeds.
std::string xml_of(const value& v) { return v.to_xml().value(); }

// Positions of `keys` in the XML text, which must rise: the writer keeps insertion order.
void expect_keys_in_order(const std::string& xml, const std::vector<std::string>& keys) {
  // The search starts from 0 and EXPECT_GT is strict. This works because the first key always
  // comes after the XML declaration, and each later key must come after the one before it.
  std::size_t last = 0;
  for (const auto& k : keys) {
    auto at = xml.find("<key>" + k + "</key>");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
}

// ---------------------------------------------------------------- pure usbmuxd framing

TEST(usbmux_header, encodes_little_endian_and_round_trips) {
  // Every field has distinct bytes, so a swapped or misordered field changes the encoding.
  usbmux_header h{0x11223344, 1, 8, 0xA1B2C3D4};
  auto b = encode_usbmux_header(h);
  EXPECT_EQ(std::string(b.begin(), b.end()), usbmux_head(0x11223344, 1, 8, 0xA1B2C3D4));
  auto back = decode_usbmux_header(b);
  EXPECT_EQ(back.length, h.length);
  EXPECT_EQ(back.version, h.version);
  EXPECT_EQ(back.type, h.type);
  EXPECT_EQ(back.tag, h.tag);
}

// usbmux_body_size subtracts the 16-byte header: length 16 gives 0, and 17 gives 1. A length below
// 16 is rejected. A body over 64 MiB (64u << 20 = 67108864 bytes) is also rejected, so 16 +
// 67108864 passes while 17 + 67108864 = 67108881 fails, and the message names the whole length.
TEST(usbmux_header, body_size_table) {
  struct row {
    std::uint32_t length;
    std::optional<std::size_t> body;
    const char* error;
  };
  const row rows[] = {
      {16, 0, nullptr},
      {17, 1, nullptr},
      {15, std::nullopt, "usbmuxd: bad header length 15"},
      {0, std::nullopt, "usbmuxd: bad header length 0"},
      {16 + (64u << 20), 64u << 20, nullptr},
      {17 + (64u << 20), std::nullopt, "usbmuxd read body: message too large (67108881 bytes)"},
      {0xFFFFFFFF, std::nullopt, "usbmuxd read body: message too large (4294967295 bytes)"},
  };
  for (const auto& r : rows) {
    usbmux_header h;
    h.length = r.length;
    auto got = usbmux_body_size(h);
    if (r.body) {
      ASSERT_TRUE(got) << r.length << ": " << got.error();
      EXPECT_EQ(*got, *r.body);
    } else {
      ASSERT_FALSE(got) << r.length;
      EXPECT_EQ(got.error(), r.error);
    }
  }
}

TEST(usbmux_requests, port_swap_and_key_order) {
  // swap_port reverses the two bytes of a 16-bit port: 62078 is 0xF27E, which becomes 0x7EF2 =
  // 32498; 49152 is 0xC000, which becomes 0x00C0 = 192.
  EXPECT_EQ(swap_port(62078), 32498);
  EXPECT_EQ(swap_port(49152), 192);
  EXPECT_EQ(swap_port(0x1234), 0x3412);

  auto list = list_devices_request();
  // Keys must appear in insertion order in the XML.
  expect_keys_in_order(xml_of(list), {"MessageType", "ClientVersionString", "ProgName"});
  EXPECT_EQ(list.ref().get("MessageType").string_value(), "ListDevices");
  EXPECT_EQ(list.ref().get("ClientVersionString").string_value(), "zavrik-agent");
  EXPECT_EQ(list.ref().get("ProgName").string_value(), "zavrik-agent");

  // A DeviceID wider than 32 bits comes back intact. PortNumber is LOCKDOWN_PORT after swap_port,
  // here 32498.
  auto connect = connect_request(0xFFFFFFFFFFull, LOCKDOWN_PORT);
  expect_keys_in_order(xml_of(connect), {"MessageType", "DeviceID", "PortNumber", "ProgName"});
  EXPECT_EQ(connect.ref().get("MessageType").string_value(), "Connect");
  EXPECT_EQ(connect.ref().get("DeviceID").uint_value(), 0xFFFFFFFFFFull);
  EXPECT_EQ(connect.ref().get("PortNumber").uint_value(), 32498u);
  EXPECT_EQ(connect.ref().get("ProgName").string_value(), "zavrik-agent");
}

// A parse failure fails the test but returns an empty value, so the row's remaining checks still
// run.
value parse_xml(const std::string& xml) {
  auto v = value::parse(xml);
  EXPECT_TRUE(v) << xml;
  return v ? std::move(*v) : value();
}

// Wraps a fragment in the XML declaration and plist element so it parses as a whole document.
std::string plist_doc(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + inner + "</plist>";
}

// check_connect_reply accepts Number 0 whatever other keys are present. Any other unsigned Number
// is a refusal naming the code, up to the largest 64-bit value. A Number that is a string or
// negative, a missing Number and a reply that is not a dict all read as "no Number".
TEST(usbmux_replies, connect_reply_table) {
  struct row {
    std::string body;
    const char* error;  // null: connected
  };
  const row rows[] = {
      {"<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer></dict>", nullptr},
      {"<dict><key>Number</key><integer>3</integer></dict>", "usbmuxd Connect refused: code 3"},
      {"<dict><key>Number</key><integer>18446744073709551615</integer></dict>",
       "usbmuxd Connect refused: code 18446744073709551615"},
      {"<dict><key>Number</key><string>0</string></dict>", "Connect: no Number in response"},
      {"<dict><key>Number</key><integer>-1</integer></dict>", "Connect: no Number in response"},
      {"<dict><key>Result</key><integer>0</integer></dict>", "Connect: no Number in response"},
      {"<array><integer>0</integer></array>", "Connect: no Number in response"},
  };
  for (const auto& r : rows) {
    auto v = parse_xml(plist_doc(r.body));
    auto got = check_connect_reply(v.ref());
    if (!r.error) {
      EXPECT_TRUE(got) << r.body;
    } else {
      ASSERT_FALSE(got) << r.body;
      EXPECT_EQ(got.error(), r.error);
    }
  }
}

// Builders for ListDevices entries; each returns an XML fragment to concatenate.
std::string entry(const std::string& inner) { return "<dict>" + inner + "</dict>"; }
std::string props(const std::string& inner) { return "<key>Properties</key><dict>" + inner + "</dict>"; }
std::string id(int n) { return "<key>DeviceID</key><integer>" + std::to_string(n) + "</integer>"; }
std::string serial(const std::string& s) { return "<key>SerialNumber</key><string>" + s + "</string>"; }
std::string ctype(const std::string& s) { return "<key>ConnectionType</key><string>" + s + "</string>"; }

// parse_list_devices_reply keeps entries in list order. An entry is kept only if it has a
// non-negative integer DeviceID and a Properties dict. Its ConnectionType must be the exact text
// "USB", be absent or not be text. A serial that is missing or not text becomes empty, and
// non-dict items are skipped.
TEST(usbmux_replies, list_devices_keeps_usable_usb_entries_in_order) {
  std::string list =
      entry(id(5) + props(serial("B") + ctype("USB"))) +
      entry(id(6) + props(serial("C"))) +                                   // no type: USB
      entry(id(7) + props(serial("D") + ctype("Network"))) +                // dropped
      entry(id(8) + props(serial("E") + ctype("usb"))) +                    // case-sensitive: dropped
      entry(id(9) + props(ctype("USB"))) +                                  // no serial: empty
      entry(id(10) + props("<key>SerialNumber</key><integer>4</integer>")) +  // serial not a text: empty
      entry(props(serial("F"))) +                                           // no DeviceID
      entry("<key>DeviceID</key><string>11</string>" + props(serial("G"))) +
      entry("<key>DeviceID</key><integer>-2</integer>" + props(serial("H"))) +
      entry(id(12)) +                                                       // no Properties
      entry(id(13) + "<key>Properties</key><string>x</string>") +
      "<string>not an entry</string>" +
      entry(id(14) + props(serial("A") + "<key>ConnectionType</key><integer>1</integer>"));  // not a text: USB
  auto v = parse_xml(plist_doc("<dict><key>DeviceList</key><array>" + list + "</array></dict>"));
  auto got = parse_list_devices_reply(v.ref());
  ASSERT_TRUE(got) << got.error();
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (const auto& d : *got) seen.emplace_back(d.device_id, d.serial_number);
  // Of the thirteen items, five survive: DeviceIDs 5, 6, 9, 10 and 14.
  const std::vector<std::pair<std::uint64_t, std::string>> want = {{5, "B"}, {6, "C"}, {9, ""}, {10, ""}, {14, "A"}};
  EXPECT_EQ(seen, want);
}

// Only a dict holding a DeviceList array is accepted; a DeviceList of another type is reported the
// same as an absent one.
TEST(usbmux_replies, list_devices_shapes) {
  struct row {
    std::string body;
    const char* error;  // null: an empty list
  };
  const row rows[] = {
      {"<dict><key>DeviceList</key><array/></dict>", nullptr},
      {"<array/>", "ListDevices: response not a dict"},
      {"<string>x</string>", "ListDevices: response not a dict"},
      {"<dict/>", "ListDevices: no DeviceList key"},
      {"<dict><key>DeviceList</key><dict/></dict>", "ListDevices: no DeviceList key"},
  };
  for (const auto& r : rows) {
    auto v = parse_xml(plist_doc(r.body));
    auto got = parse_list_devices_reply(v.ref());
    if (!r.error) {
      ASSERT_TRUE(got) << r.body;
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got) << r.body;
      EXPECT_EQ(got.error(), r.error);
    }
  }
}

TEST(usbmux_requests, read_pair_record_request_keys) {
  auto req = read_pair_record_request("00008030-001A2D3C0E12802E");
  // The request names the device by its udid under PairRecordID, followed by the same client
  // fields as ListDevices.
  expect_keys_in_order(xml_of(req), {"MessageType", "PairRecordID", "ClientVersionString", "ProgName"});
  EXPECT_EQ(req.ref().get("MessageType").string_value(), "ReadPairRecord");
  EXPECT_EQ(req.ref().get("PairRecordID").string_value(), "00008030-001A2D3C0E12802E");
  EXPECT_EQ(req.ref().get("ClientVersionString").string_value(), "zavrik-agent");
  EXPECT_EQ(req.ref().get("ProgName").string_value(), "zavrik-agent");
}

// parse_read_pair_record_reply returns the decoded bytes of a non-empty data-typed PairRecordData.
// Every other shape gives nullopt, including a refusal with Number 2 and a Number 0 with no
// record, so a missing record is not an error at this level.
TEST(usbmux_replies, read_pair_record_reply_table) {
  struct row {
    std::string name;
    std::string body;
    std::optional<std::string> record;  // none: no record
  };
  // "PGRpY3Q+" is "<dict>" in base64.
  const row rows[] = {
      {"record", "<dict><key>PairRecordData</key><data>PGRpY3Q+</data></dict>", "<dict>"},
      {"record beside other keys",
       "<dict><key>MessageType</key><string>Result</string><key>PairRecordData</key><data>PGRpY3Q+</data></dict>",
       "<dict>"},
      {"refused: Number 2", "<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>2</integer></dict>",
       std::nullopt},
      {"Number 0 without a record", "<dict><key>Number</key><integer>0</integer></dict>", std::nullopt},
      {"no PairRecordData", "<dict/>", std::nullopt},
      {"PairRecordData as a text", "<dict><key>PairRecordData</key><string>PGRpY3Q+</string></dict>", std::nullopt},
      {"PairRecordData as a dict", "<dict><key>PairRecordData</key><dict/></dict>", std::nullopt},
      {"empty PairRecordData", "<dict><key>PairRecordData</key><data></data></dict>", std::nullopt},
      {"reply an array", "<array><data>PGRpY3Q+</data></array>", std::nullopt},
  };
  for (const auto& r : rows) {
    auto v = parse_xml(plist_doc(r.body));
    EXPECT_EQ(parse_read_pair_record_reply(v.ref()), r.record) << r.name;
  }
}

// ---------------------------------------------------------------- usbmuxd address

TEST(usbmuxd_address, spellings) {
  struct row {
    std::optional<std::string_view> env;
    bool is_unix;
    std::string path_or_host;
    std::uint16_t port;
    std::string display;
  };
  // Unset or empty falls back to /var/run/usbmuxd. A "unix:" prefix is matched in any case, with
  // or without "//", and a bare absolute path is also Unix. Anything else is host:port with the
  // IPv6 host in brackets; the brackets are dropped from host but kept in display.
  const row rows[] = {
      {std::nullopt, true, "/var/run/usbmuxd", 0, "/var/run/usbmuxd"},
      {"", true, "/var/run/usbmuxd", 0, "/var/run/usbmuxd"},
      {"UNIX:/tmp/mux.sock", true, "/tmp/mux.sock", 0, "/tmp/mux.sock"},
      {"unix:///tmp/mux.sock", true, "/tmp/mux.sock", 0, "/tmp/mux.sock"},
      {"/tmp/mux.sock", true, "/tmp/mux.sock", 0, "/tmp/mux.sock"},
      {"127.0.0.1:27015", false, "127.0.0.1", 27015, "127.0.0.1:27015"},
      {"localhost:1", false, "localhost", 1, "localhost:1"},
      {"[::1]:27015", false, "::1", 27015, "[::1]:27015"},
  };
  for (const auto& r : rows) {
    auto a = parse_usbmuxd_address(r.env);
    ASSERT_TRUE(a) << r.env.value_or("(unset)") << ": " << a.error();
    EXPECT_EQ(a->is_unix, r.is_unix);
    EXPECT_EQ(r.is_unix ? a->path : a->host, r.path_or_host);
    EXPECT_EQ(a->port, r.port);
    EXPECT_EQ(a->display, r.display);
  }
  // A Unix prefix with no path, a missing host or port, or a port of 0, above 65535 or not a
  // number is rejected. The error always starts with the same "usbmuxd connect (<text>): " prefix
  // as a failed connection.
  for (std::string_view bad : {"UNIX:", "unix://", "localhost", "host:", "host:0", "host:65536", ":27015", "host:x"}) {
    auto a = parse_usbmuxd_address(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(a.error().starts_with("usbmuxd connect (" + std::string(bad) + "): ")) << a.error();
  }
}

// ---------------------------------------------------------------- pure lockdown framing

TEST(lockdown_framing, length_prefix_and_cap) {
  // The lockdown frame length is four bytes, big-endian.
  auto len = encode_lockdown_length(0x01020304);
  EXPECT_EQ(std::string(len.begin(), len.end()), bytes_of({1, 2, 3, 4}));
  EXPECT_EQ(decode_lockdown_length(len), 0x01020304u);

  // A zero-length body passes the size check; it fails later as a plist parse, as the
  // lockdown_recv "length 0" row shows. The cap matches usbmuxd's 64 MiB.
  EXPECT_EQ(lockdown_body_size(0).value(), 0u);
  EXPECT_EQ(lockdown_body_size(64u << 20).value(), 64u << 20);
  auto huge = lockdown_body_size(0xFFFFFFFF);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "lockdown read body: frame too large (4294967295 bytes)");
}

TEST(lockdown_framing, requests_and_reply_checks) {
  auto q = lockdown_request("QueryType");
  // A bare lockdown request holds just the Request key.
  EXPECT_EQ(q.ref().items().size(), 1u);
  EXPECT_EQ(q.ref().get("Request").string_value(), "QueryType");
  auto s = start_session_request("HOST-1");
  expect_keys_in_order(xml_of(s), {"Request", "HostID"});
  EXPECT_EQ(s.ref().get("HostID").string_value(), "HOST-1");
  auto svc = start_service_request(DIAGNOSTICS_RELAY_SERVICE);
  expect_keys_in_order(xml_of(svc), {"Request", "Service"});
  EXPECT_EQ(svc.ref().get("Service").string_value(), "com.apple.mobile.diagnostics_relay");

  struct row {
    std::string body;
    std::optional<std::string> error;
    std::string type_log;
    std::optional<std::uint64_t> port;
  };
  // Each row feeds one reply to three readers. check_lockdown_error returns "<label>: device
  // error: <text>" only for a string Error. query_type_for_log renders a string Type as
  // Some("...") with quotes, backslashes and newlines escaped, and anything else as None.
  // start_service_port needs a non-negative integer Port. An Error does not stop the Port from
  // being read, as the first row gives both.
  const row rows[] = {
      {"<dict><key>Error</key><string>InvalidHostID</string><key>Port</key><integer>5</integer></dict>",
       "X: device error: InvalidHostID", "None", 5},
      {"<dict><key>Error</key><integer>1</integer></dict>", std::nullopt, "None", std::nullopt},
      {"<dict><key>Type</key><string>com.apple.mobile.lockdown</string></dict>", std::nullopt,
       "Some(\"com.apple.mobile.lockdown\")", std::nullopt},
      {"<dict><key>Type</key><string>a\"b\\c&#10;</string></dict>", std::nullopt, "Some(\"a\\\"b\\\\c\\n\")",
       std::nullopt},
      {"<dict><key>Type</key><integer>1</integer></dict>", std::nullopt, "None", std::nullopt},
      {"<array><string>Error</string></array>", std::nullopt, "None", std::nullopt},
      {"<dict><key>Port</key><integer>49152</integer></dict>", std::nullopt, "None", 49152},
      {"<dict><key>Port</key><integer>-1</integer></dict>", std::nullopt, "None", std::nullopt},
      {"<dict><key>Port</key><string>49152</string></dict>", std::nullopt, "None", std::nullopt},
  };
  for (const auto& r : rows) {
    auto v = parse_xml(plist_doc(r.body));
    EXPECT_EQ(check_lockdown_error(v.ref(), "X"), r.error) << r.body;
    EXPECT_EQ(query_type_for_log(v.ref()), r.type_log) << r.body;
    auto port = start_service_port(v.ref());
    if (r.port) {
      ASSERT_TRUE(port) << r.body;
      EXPECT_EQ(*port, *r.port);
    } else {
      ASSERT_FALSE(port) << r.body;
      EXPECT_EQ(port.error(), "StartService: no Port in response");
    }
  }
}

// ---------------------------------------------------------------- on a scripted socket pair

// One end of a socket pair for the code under test; the test plays the other end by hand.
struct socket_pair {
  // mine is handed to the code under test through adopt; peer stays with the test.
  int mine = -1;
  int peer = -1;
  socket_pair() {
    int fds[2];
    // SOCK_CLOEXEC keeps both descriptors out of any child process.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine = fds[0];
    peer = fds[1];
  }
  // Only peer is closed here; mine is given to the stream built in adopt.
  ~socket_pair() {
    if (peer >= 0) ::close(peer);
  }
  // Queues the peer's whole script, then ends its side so a short script reads as end of stream.
  void script(const std::string& bytes) {
    feed(bytes);
    ::shutdown(peer, SHUT_WR);
  }
  // Queues bytes and keeps the peer's side open: past them, the peer is silent.
  void feed(const std::string& bytes) {
    // The whole script is sent in one write, and the check fails on a short write.
    EXPECT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the code under test wrote, once its end is closed.
  std::string received() {
    // The loop stops when read returns 0 or an error, so it only returns after the code under test
    // has closed its end.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(peer, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// Wraps an existing descriptor in a usbmux_stream as a Unix stream socket, with no connect step.
usbmux_stream adopt(asio::any_io_executor ex, int fd) {
  return usbmux_stream(ex, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fd);
}

awaitable<core::outcome<value>> usbmux_recv_on(int fd) {
  // The connection starts at tag 1; replies are accepted whatever their version, type or tag, as
  // the "other version, type, tag" row shows.
  UsbmuxConnection c{adopt(co_await asio::this_coro::executor, fd), 1};
  co_return co_await usbmux_recv(c);
}

awaitable<core::outcome<value>> lockdown_recv_on(int fd) {
  auto s = adopt(co_await asio::this_coro::executor, fd);
  co_return co_await lockdown_recv(s);
}

// `want` ending in ": " is a step's prefix, to be followed by the cause; otherwise the whole text.
void expect_error_text(const std::string& got, std::string_view want, const std::string& name) {
  // Prefix-only expectations also require some text after the prefix, so an empty cause fails.
  if (want.ends_with(": ")) {
    EXPECT_TRUE(got.starts_with(want)) << name << ": " << got;
    EXPECT_GT(got.size(), want.size()) << name << ": the cause is named";
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

// A one-key dict with Number 0, shared by the receive tests as the good reply.
const std::string small_dict = plist_doc("<dict><key>Number</key><integer>0</integer></dict>");

// The same dict in binary plist form, used to check that both encodings are read.
std::string binary_dict() { return parse_xml(small_dict).to_binary().value(); }

TEST(usbmux_recv, scripted_replies) {
  struct row {
    std::string name;
    std::string script;
    const char* error_prefix;  // null: a dictionary with Number 0
  };
  const std::string body = small_dict;
  const std::uint32_t full = static_cast<std::uint32_t>(16 + body.size());
  // length 0 fails the header check before any body is read. length 16 means an empty body, which
  // then fails to parse. A huge length is rejected before reading, even though body bytes follow.
  const row rows[] = {
      {"xml", usbmux_head(full) + body, nullptr},
      {"binary", usbmux_head(static_cast<std::uint32_t>(16 + binary_dict().size())) + binary_dict(), nullptr},
      {"other version, type, tag", usbmux_head(full, 0, 1, 0xDEADBEEF) + body, nullptr},
      {"nothing", "", "usbmuxd read hdr: "},
      {"truncated header", usbmux_head(full).substr(0, 7), "usbmuxd read hdr: "},
      {"length 15", usbmux_head(15), "usbmuxd: bad header length 15"},
      {"length 0", usbmux_head(0) + body, "usbmuxd: bad header length 0"},
      {"length 16", usbmux_head(16), "usbmuxd plist parse: "},
      {"huge length", usbmux_head(0xFFFFFFFF) + body, "usbmuxd read body: message too large (4294967295 bytes)"},
      {"close mid-frame", usbmux_head(full) + body.substr(0, body.size() / 2), "usbmuxd read body: "},
      {"not a plist", usbmux_head(16 + 5) + "hello", "usbmuxd plist parse: "},
  };
  for (const auto& r : rows) {
    socket_pair sp;
    sp.script(r.script);
    auto got = test_support::run_async(usbmux_recv_on(sp.mine));
    if (!r.error_prefix) {
      ASSERT_TRUE(got) << r.name << ": " << got.error();
      EXPECT_EQ(got->ref().get("Number").uint_value(), 0u) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      expect_error_text(got.error(), r.error_prefix, r.name);
    }
  }
}

TEST(lockdown_recv, scripted_replies) {
  struct row {
    std::string name;
    std::string script;
    const char* error_prefix;
  };
  const std::string body = small_dict;
  // Here a zero length is not a header error; the empty body fails at the plist parse.
  const row rows[] = {
      {"xml", be32(static_cast<std::uint32_t>(body.size())) + body, nullptr},
      {"binary", be32(static_cast<std::uint32_t>(binary_dict().size())) + binary_dict(), nullptr},
      {"nothing", "", "lockdown read len: "},
      {"truncated length", be32(10).substr(0, 2), "lockdown read len: "},
      {"length 0", be32(0) + body, "lockdown plist parse: "},
      {"huge length", be32(0xFFFFFFFF) + body, "lockdown read body: frame too large (4294967295 bytes)"},
      {"close mid-frame", be32(static_cast<std::uint32_t>(body.size())) + body.substr(0, 10), "lockdown read body: "},
      {"not a plist", be32(5) + "hello", "lockdown plist parse: "},
  };
  for (const auto& r : rows) {
    socket_pair sp;
    sp.script(r.script);
    auto got = test_support::run_async(lockdown_recv_on(sp.mine));
    if (!r.error_prefix) {
      ASSERT_TRUE(got) << r.name << ": " << got.error();
      EXPECT_EQ(got->ref().get("Number").uint_value(), 0u) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      expect_error_text(got.error(), r.error_prefix, r.name);
    }
  }
}

// Sends `count` messages on a connection whose tag starts at `first_tag`; returns the next tag.
awaitable<std::uint32_t> send_many(int fd, std::uint32_t first_tag, int count) {
  // The starting tag is set by the caller, so tests can start near the 32-bit limit.
  UsbmuxConnection c{adopt(co_await asio::this_coro::executor, fd), first_tag};
  for (int i = 0; i < count; ++i) {
    auto sent = co_await usbmux_send(c, list_devices_request());
    EXPECT_TRUE(sent);
  }
  // c.tag is the tag the next send would use.
  co_return c.tag;
}

// The messages in `bytes`, split by their headers.
std::vector<std::pair<usbmux_header, std::string>> split_messages(const std::string& bytes) {
  // Reads each 16-byte header and takes the next length - 16 bytes as its body. The final check
  // fails if bytes are left over that do not make a whole header.
  std::vector<std::pair<usbmux_header, std::string>> out;
  std::size_t at = 0;
  while (at + 16 <= bytes.size()) {
    std::array<unsigned char, 16> h{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 16, h.begin());
    auto head = decode_usbmux_header(h);
    out.emplace_back(head, bytes.substr(at + 16, head.length - 16));
    at += head.length;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

TEST(usbmux_send, header_fields_and_tags_wrap) {
  socket_pair sp;
  // Starting at 0xFFFFFFFE, the three sends use 0xFFFFFFFE, 0xFFFFFFFF and then 0 after wrapping,
  // so the next tag is 1.
  auto next = test_support::run_async(send_many(sp.mine, 0xFFFFFFFE, 3));
  EXPECT_EQ(next, 1u);
  auto msgs = split_messages(sp.received());
  ASSERT_EQ(msgs.size(), 3u);
  const std::uint32_t tags[] = {0xFFFFFFFE, 0xFFFFFFFF, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i].first.version, 1u);
    EXPECT_EQ(msgs[i].first.type, 8u);
    EXPECT_EQ(msgs[i].first.tag, tags[i]);
    EXPECT_EQ(msgs[i].first.length, 16 + msgs[i].second.size());
    auto body = value::parse(msgs[i].second);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->ref().get("MessageType").string_value(), "ListDevices");
    // Sent bodies are XML even though replies may arrive in binary form.
    EXPECT_NE(msgs[i].second.find("<?xml"), std::string::npos) << "sent bodies are XML";
  }
}

// Runs ListDevices and then Connect on one connection, moving it into usbmux_connect. The sends
// use tags 1 and 2, so a successful tunnel reports tag 3.
awaitable<core::outcome<std::uint32_t>> connect_on(int fd, std::uint16_t port) {
  UsbmuxConnection c{adopt(co_await asio::this_coro::executor, fd), 1};
  auto list = co_await usbmux_list_devices(c);
  if (!list) co_return list.take_failure();
  auto tunnel = co_await usbmux_connect(std::move(c), 42, port);
  if (!tunnel) co_return tunnel.take_failure();
  co_return tunnel->tag;
}

std::string usbmux_reply(const std::string& inner) {
  std::string body = plist_doc(inner);
  return usbmux_head(static_cast<std::uint32_t>(16 + body.size())) + body;
}

TEST(usbmux_connect, request_on_the_wire_and_reply_codes) {
  struct row {
    std::string reply;
    const char* error;
  };
  // The empty device list is read first by usbmux_list_devices, so each row's reply answers the
  // Connect.
  const std::string empty_list = usbmux_reply("<dict><key>DeviceList</key><array/></dict>");
  const row rows[] = {
      {usbmux_reply("<dict><key>Number</key><integer>0</integer></dict>"), nullptr},
      {usbmux_reply("<dict><key>Number</key><integer>3</integer></dict>"), "usbmuxd Connect refused: code 3"},
      {usbmux_reply("<dict><key>Number</key><string>0</string></dict>"), "Connect: no Number in response"},
      {"", nullptr},  // stream ends: the read error passes through
  };
  for (const auto& r : rows) {
    socket_pair sp;
    sp.script(empty_list + r.reply);
    auto got = test_support::run_async(connect_on(sp.mine, LOCKDOWN_PORT));
    if (r.reply.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("usbmuxd read hdr: ")) << got.error();
    } else if (!r.error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, 3u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), r.error);
    }
    // Both requests reach the wire in every row, even when no reply follows: Connect is written
    // before its reply is read.
    auto msgs = split_messages(sp.received());
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].first.tag, 1u);
    EXPECT_EQ(msgs[1].first.tag, 2u);
    auto connect = value::parse(msgs[1].second);
    ASSERT_TRUE(connect);
    expect_keys_in_order(msgs[1].second, {"MessageType", "DeviceID", "PortNumber", "ProgName"});
    EXPECT_EQ(connect->ref().get("DeviceID").uint_value(), 42u);
    // DeviceID 42 and LOCKDOWN_PORT after swap_port (32498) are what the test passed in.
    EXPECT_EQ(connect->ref().get("PortNumber").uint_value(), 32498u);
  }
}

awaitable<core::outcome<std::optional<std::string>>> read_pair_record_on(int fd, std::string udid) {
  UsbmuxConnection c{adopt(co_await asio::this_coro::executor, fd), 1};
  co_return co_await usbmux_read_pair_record(c, std::move(udid));
}

TEST(usbmux_read_pair_record, request_on_the_wire_and_reply_forms) {
  struct row {
    std::string name;
    std::string script;
    std::optional<std::string> record;  // when the exchange succeeds
    const char* error;                   // else the failure's prefix
  };
  // A reply holding a record, reused for the first row.
  const std::string record_reply = usbmux_reply("<dict><key>PairRecordData</key><data>PGRpY3Q+</data></dict>");
  // A refusal with Number 2 is a successful exchange that yields no record. A closed stream, an
  // oversized header or a non-plist body fail with their step's prefix.
  const row rows[] = {
      {"record", record_reply, "<dict>", nullptr},
      {"binary reply", [] {
         auto v = parse_xml(plist_doc("<dict><key>PairRecordData</key><data>PGRpY3Q+</data></dict>"));
         auto bin = v.to_binary().value();
         return usbmux_head(static_cast<std::uint32_t>(16 + bin.size())) + bin;
       }(), "<dict>", nullptr},
      {"none kept", usbmux_reply("<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>2</integer></dict>"),
       std::nullopt, nullptr},
      {"closed instead of a reply", "", std::nullopt, "usbmuxd read hdr: "},
      {"huge length", usbmux_head(0xFFFFFFFF) + "x", std::nullopt, "usbmuxd read body: message too large (4294967295 bytes)"},
      {"not a plist", usbmux_head(16 + 5) + "hello", std::nullopt, "usbmuxd plist parse: "},
  };
  for (const auto& r : rows) {
    socket_pair sp;
    sp.script(r.script);
    auto got = test_support::run_async(read_pair_record_on(sp.mine, "00008030-001A2D3C0E12802E"));
    if (!r.error) {
      ASSERT_TRUE(got) << r.name << ": " << got.error();
      EXPECT_EQ(*got, r.record) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      expect_error_text(got.error(), r.error, r.name);
    }
    // One ReadPairRecord request with tag 1 is sent in every row, before any reply is read.
    auto msgs = split_messages(sp.received());
    ASSERT_EQ(msgs.size(), 1u) << r.name;
    EXPECT_EQ(msgs[0].first.tag, 1u) << r.name;
    auto req = value::parse(msgs[0].second);
    ASSERT_TRUE(req) << r.name;
    EXPECT_EQ(req->ref().get("MessageType").string_value(), "ReadPairRecord") << r.name;
    EXPECT_EQ(req->ref().get("PairRecordID").string_value(), "00008030-001A2D3C0E12802E") << r.name;
  }
}

TEST(io_bounds, defaults) {
  using namespace std::chrono_literals;
  // By default each step is bounded at 10 s and the whole operation at 30 s; a connection built
  // without a limit uses 10 s per read.
  EXPECT_EQ(syscfg_bounds{}.step, 10s);
  EXPECT_EQ(syscfg_bounds{}.whole, 30s);
  asio::io_context ctx;
  EXPECT_EQ((UsbmuxConnection{usbmux_stream(ctx), 1}.io_limit), 10s);
}

// A peer that sends nothing, or part of a message, and keeps its end open: the read gives up
// at its bound with its step's text.
TEST(io_bounds, a_silent_peer_ends_each_read_at_its_bound) {
  // A 30 ms bound keeps the test quick; the texts expect "30 ms".
  constexpr std::chrono::milliseconds limit{30};
  struct row {
    std::string name;
    bool usbmux;  // usbmuxd framing, else lockdown framing
    std::string sent;
    std::string error;
  };
  const std::string body = small_dict;
  const std::string usbmux_full = usbmux_head(static_cast<std::uint32_t>(16 + body.size())) + body;
  const std::string lockdown_full = be32(static_cast<std::uint32_t>(body.size())) + body;
  const row rows[] = {
      {"usbmuxd: nothing", true, "", "usbmuxd read hdr: timed out after 30 ms"},
      {"usbmuxd: half a header", true, usbmux_full.substr(0, 7), "usbmuxd read hdr: timed out after 30 ms"},
      {"usbmuxd: header and half the body", true, usbmux_full.substr(0, 16 + body.size() / 2),
       "usbmuxd read body: timed out after 30 ms"},
      {"lockdown: nothing", false, "", "lockdown read len: timed out after 30 ms"},
      {"lockdown: half the length", false, lockdown_full.substr(0, 2), "lockdown read len: timed out after 30 ms"},
      {"lockdown: length and half the body", false, lockdown_full.substr(0, 4 + body.size() / 2),
       "lockdown read body: timed out after 30 ms"},
  };
  for (const auto& r : rows) {
    socket_pair sp;
    // feed and not script, so the peer stays open and the read can only end at its bound.
    sp.feed(r.sent);
    // within gives up after 5 s and yields no value, which the first assertion reports as still
    // waiting.
    auto got = test_support::run_async(core::test_wait::within(
        std::chrono::seconds(5), [](int fd, bool usbmux, std::chrono::milliseconds limit)
                                     -> awaitable<core::outcome<value>> {
          auto stream = adopt(co_await asio::this_coro::executor, fd);
          // lockdown_recv takes the bound as an argument, while usbmux_recv reads it from the
          // connection's third field.
          if (!usbmux) co_return co_await lockdown_recv(stream, limit);
          UsbmuxConnection c{std::move(stream), 1, limit};
          co_return co_await usbmux_recv(c);
        }(sp.mine, r.usbmux, limit)));
    ASSERT_TRUE(got) << r.name << ": still waiting on the peer";
    ASSERT_FALSE(*got) << r.name;
    EXPECT_EQ(got->error(), r.error) << r.name;
  }
}

TEST(usbmux_open, connect_failure_names_the_address) {
  // Every failure text starts with the address's display form inside "usbmuxd connect (...)".
  auto a = parse_usbmuxd_address("UNIX:/nonexistent/zavrik/usbmuxd");
  ASSERT_TRUE(a);
  auto got = test_support::run_async(usbmux_open(*a));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("usbmuxd connect (/nonexistent/zavrik/usbmuxd): ")) << got.error();

  // Port 1 on loopback is expected to refuse the connection.
  auto tcp = parse_usbmuxd_address("127.0.0.1:1");
  ASSERT_TRUE(tcp);
  auto refused = test_support::run_async(usbmux_open(*tcp));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("usbmuxd connect (127.0.0.1:1): ")) << refused.error();

  // A 201-byte path is accepted by the parser but is longer than a Unix socket address can hold,
  // so the failure comes at open time with the same prefix.
  std::string long_path = "/" + std::string(200, 'x');
  auto l = parse_usbmuxd_address(long_path);
  ASSERT_TRUE(l);
  auto too_long = test_support::run_async(usbmux_open(*l));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().starts_with("usbmuxd connect (" + long_path + "): ")) << too_long.error();
}

}  // namespace
}  // namespace zavrik_agent::ios::syscfg

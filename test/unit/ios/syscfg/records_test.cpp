// The query's pure steps: pairing-record search and parsing, the TLS identity, device matching
// and the SysCfg reply.
#include "ios/syscfg/pairing.hpp"
#include "ios/syscfg/syscfg_reply.hpp"
#include "ios/syscfg/tls.hpp"

#include "core/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavrik_agent::ios::syscfg {
namespace {

namespace fs = std::filesystem;
using core::plist::value;

std::string plist_doc(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + inner + "</plist>";
}

value parse_xml(const std::string& xml) {
  auto v = value::parse(xml);
  EXPECT_TRUE(v) << xml;
  return v ? std::move(*v) : value();
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- pairing record

TEST(pairing_record_paths, order_and_spelling) {
  using v = std::vector<std::string>;
  EXPECT_EQ(pairing_record_paths("U-1", "/home/a", std::nullopt),
            (v{"/home/a/Library/Lockdown/U-1.plist", "/var/lib/lockdown/U-1.plist"}));
  EXPECT_EQ(pairing_record_paths("U-1", "/home/a", "C:\\Users\\a\\AppData"),
            (v{"/home/a/Library/Lockdown/U-1.plist",
               "C:\\Users\\a\\AppData\\Apple Computer\\MobileDevice\\Lockdown\\U-1.plist",
               "/var/lib/lockdown/U-1.plist"}));
  EXPECT_EQ(pairing_record_paths("U-1", std::nullopt, std::nullopt), (v{"/var/lib/lockdown/U-1.plist"}));
}

TEST(read_first_pairing_file, first_readable_wins_and_failure_lists_all) {
  test_support::temp_dir tmp("syscfg-records");
  const auto missing = (tmp / "missing.plist").string();
  const auto dir = (tmp / "dir.plist").string();  // a folder reads with an error: skipped
  const auto good = (tmp / "good.plist").string();
  const auto later = (tmp / "later.plist").string();
  fs::create_directories(dir);
  write_file(good, "first");
  write_file(later, "second");

  auto got = read_first_pairing_file({missing, dir, good, later});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, good);
  EXPECT_EQ(got->bytes, "first");

  auto none = read_first_pairing_file({missing, dir});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Pairing record non trovato. Percorsi cercati:\n" + missing + "\n" + dir);
}

std::string record_xml(const std::string& host_id_entry, const std::string& cert_entry, const std::string& key_entry) {
  return plist_doc("<dict>" + host_id_entry + cert_entry + key_entry + "<key>Other</key><integer>1</integer></dict>");
}

TEST(parse_pairing_record, table) {
  const std::string id = "<key>HostID</key><string>HOST-1</string>";
  const std::string cert = "<key>HostCertificate</key><data>Q0VSVA==</data>";  // "CERT"
  const std::string key = "<key>HostPrivateKey</key><data>S0VZ</data>";        // "KEY"
  struct row {
    std::string name;
    std::string bytes;
    const char* error;
  };
  const row rows[] = {
      {"complete", record_xml(id, cert, key), nullptr},
      {"binary", parse_xml(record_xml(id, cert, key)).to_binary().value(), nullptr},
      {"not a plist", "hello", "Cannot parse pairing record: "},
      {"empty file", "", "Cannot parse pairing record: "},
      {"array", plist_doc("<array/>"), "Pairing record: not a plist dict"},
      {"HostID as data", record_xml("<key>HostID</key><data>SE9TVA==</data>", cert, key), "Pairing record: missing HostID"},
      {"no HostID", record_xml("", cert, key), "Pairing record: missing HostID"},
      {"certificate as text", record_xml(id, "<key>HostCertificate</key><string>CERT</string>", key),
       "Pairing record: missing HostCertificate"},
      {"no key", record_xml(id, cert, ""), "Pairing record: missing HostPrivateKey"},
      {"HostID checked first", record_xml("", "", ""), "Pairing record: missing HostID"},
  };
  for (const auto& r : rows) {
    auto got = parse_pairing_record(r.bytes);
    if (!r.error) {
      ASSERT_TRUE(got) << r.name << ": " << got.error();
      EXPECT_EQ(got->host_id, "HOST-1");
      EXPECT_EQ(got->host_certificate, "CERT");
      EXPECT_EQ(got->host_private_key, "KEY");
    } else {
      ASSERT_FALSE(got) << r.name;
      if (std::string_view(r.error).ends_with(": ")) {
        EXPECT_TRUE(got.error().starts_with(r.error)) << r.name << ": " << got.error();
      } else {
        EXPECT_EQ(got.error(), r.error) << r.name;
      }
    }
  }
}

// ---------------------------------------------------------------- TLS identity

// PEM material made once with the openssl command: a root, host keys in both encodings, a host
// certificate signed with SHA-256 and one with SHA-1 (as libimobiledevice signs), a stranger's key.
class pairing_identity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::temp_dir("syscfg-identity");
    auto ssl = [](std::vector<std::string> args) {
      auto out = core::run_program_sync("openssl", std::move(args));
      ASSERT_TRUE(out) << out.error();
      ASSERT_TRUE(out->success()) << out->stderr_text();
    };
    auto p = [](const char* name) { return (*dir_ / name).string(); };
    ssl({"genrsa", "-traditional", "-out", p("root_key.pem"), "2048"});
    ssl({"req", "-new", "-x509", "-key", p("root_key.pem"), "-out", p("root_cert.pem"), "-subj", "/CN=Root",
         "-days", "30"});
    ssl({"genrsa", "-traditional", "-out", p("host_pkcs1.pem"), "2048"});
    ssl({"pkey", "-in", p("host_pkcs1.pem"), "-out", p("host_pkcs8.pem")});
    ssl({"pkey", "-in", p("host_pkcs1.pem"), "-aes128", "-passout", "pass:secret", "-out", p("host_encrypted.pem")});
    ssl({"req", "-new", "-key", p("host_pkcs1.pem"), "-out", p("host.csr"), "-subj", "/CN=Host"});
    for (const char* md : {"sha256", "sha1"}) {
      ssl({"x509", "-req", "-in", p("host.csr"), "-CA", p("root_cert.pem"), "-CAkey", p("root_key.pem"),
           "-set_serial", "2", "-days", "30", std::string("-") + md, "-out", p(md == std::string("sha1") ? "host_sha1.pem" : "host_cert.pem")});
    }
    ssl({"genrsa", "-out", p("stranger.pem"), "2048"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string pem(const char* name) { return read_file(*dir_ / name); }
  static test_support::temp_dir* dir_;
};

test_support::temp_dir* pairing_identity::dir_ = nullptr;

TEST_F(pairing_identity, key_encodings_table) {
  struct row {
    const char* name;
    std::string certificate;
    std::string key;
    bool ok;
  };
  const std::string cert = pem("host_cert.pem");
  const std::string pkcs1 = pem("host_pkcs1.pem");
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pem("host_pkcs8.pem").find("BEGIN PRIVATE KEY"), std::string::npos);
  const row rows[] = {
      {"PKCS#1, as libimobiledevice and macOS store it", cert, pkcs1, true},
      {"PKCS#8", cert, pem("host_pkcs8.pem"), true},
      {"SHA-1 signed certificate", pem("host_sha1.pem"), pkcs1, true},
      {"key with trailing bytes cut", cert, pkcs1.substr(0, pkcs1.size() / 2), false},
      {"encrypted key (never prompts)", cert, pem("host_encrypted.pem"), false},
      {"key of another certificate", cert, pem("stranger.pem"), false},
      {"not PEM", cert, "KEY", false},
      {"empty key", cert, "", false},
      {"certificate not PEM", "CERT", pkcs1, false},
      {"key where the certificate goes", pkcs1, pkcs1, false},
  };
  for (const auto& r : rows) {
    auto id = load_pairing_identity(r.certificate, r.key);
    if (r.ok) {
      ASSERT_TRUE(id) << r.name << ": " << id.error();
      auto ctx = make_tls_context(*id);
      EXPECT_TRUE(ctx) << r.name << ": " << (ctx ? "" : ctx.error());
      if (ctx) {
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->native_handle()), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()), SSL_VERIFY_NONE);
      }
    } else {
      ASSERT_FALSE(id) << r.name;
      EXPECT_TRUE(id.error().starts_with("Failed to load pairing identity: ")) << r.name << ": " << id.error();
      EXPECT_GT(id.error().size(), std::string_view("Failed to load pairing identity: ").size()) << r.name;
    }
  }
}

// ---------------------------------------------------------------- device matching

TEST(find_device_id, table) {
  const std::vector<UsbmuxDevice> devices = {
      {1, "00008030001A2D3C0E12802E"},
      {2, "abcdef-0123"},
      {3, "00008030-001A2D3C0E12802E"},  // matches too, but comes later
      {4, "LOWER-case"},
      {5, ""},
  };
  struct row {
    std::string udid;
    std::optional<std::uint64_t> id;
  };
  const row rows[] = {
      {"00008030-001A2D3C0E12802E", 1},  // dashes removed from both
      {"00008030001A2D3C0E12802E", 1},
      {"abcdef0123", 2},
      {"abcdef-0123", 2},
      {"ab-cdef-01-23", 2},
      {"lower-case", std::nullopt},      // case-sensitive
      {"00008030-001a2d3c0e12802e", std::nullopt},
      {"UNKNOWN", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = find_device_id(devices, r.udid);
    if (r.id) {
      ASSERT_TRUE(got) << r.udid;
      EXPECT_EQ(*got, *r.id) << r.udid;
    } else {
      ASSERT_FALSE(got) << r.udid;
      EXPECT_EQ(got.error(), "Device " + r.udid + " not found in usbmuxd device list");
    }
  }
  EXPECT_FALSE(find_device_id({}, "X"));
}

// ---------------------------------------------------------------- SysCfg values and reply

TEST(clean_syscfg_value, table) {
  struct row {
    const char* name;
    std::string element;  // one plist element
    std::optional<std::string> cleaned;
  };
  const row rows[] = {
      {"text as is", "<string>F5K123ABC</string>", "F5K123ABC"},
      {"space removed", "<string>AB 12</string>", "AB12"},
      {"three characters", "<string>ABC</string>", std::nullopt},
      {"non-ASCII letter removed", "<string>AÉB</string>", std::nullopt},
      {"non-ASCII inside a long text", "<string>AB\xC3\xA9" "CD</string>", "ABCD"},
      {"exactly four", "<string>WXYZ</string>", "WXYZ"},
      {"control characters removed", "<string>A&#9;B&#10;C\x7F" "D</string>", "ABCD"},
      {"tilde and bang kept", "<string>!~!~</string>", "!~!~"},
      {"data NUL padded", "<data>QzA3MTIzNDU2AAAAAAAA</data>", "C07123456"},          // "C07123456" + 6 NULs
      {"data with spaces and NULs around", "<data>AAAgIEZOTTEyMyAgAAA=</data>", "FNM123"},  // "\0\0  FNM123  \0\0\0"
      {"data inner NUL dropped", "<data>QUIAQ0Q=</data>", "ABCD"},                  // "AB\0CD"
      {"data invalid UTF-8 dropped", "<data>QUL/Q0Q=</data>", "ABCD"},               // "AB\xff" "CD"
      {"data of NULs only", "<data>AAAAAA==</data>", std::nullopt},
      {"empty data", "<data></data>", std::nullopt},
      {"integer", "<integer>12345</integer>", std::nullopt},
      {"boolean", "<true/>", std::nullopt},
      {"dictionary", "<dict/>", std::nullopt},
  };
  for (const auto& r : rows) {
    auto v = parse_xml(plist_doc(r.element));
    EXPECT_EQ(clean_syscfg_value(v.ref()), r.cleaned) << r.name;
  }
}

TEST(parse_syscfg_reply, shapes) {
  const std::string cfg = "<key>SysCfgDict</key><dict><key>SrNm</key><string>F2LXYZ</string></dict>";
  struct row {
    std::string name;
    std::string body;
    const char* error;  // null: SrNm present
  };
  const row rows[] = {
      {"success", "<dict><key>Status</key><string>Success</string><key>Diagnostics</key><dict>" + cfg + "</dict></dict>",
       nullptr},
      {"no status", "<dict><key>Diagnostics</key><dict>" + cfg + "</dict></dict>", nullptr},
      {"status not a text", "<dict><key>Status</key><integer>1</integer><key>Diagnostics</key><dict>" + cfg + "</dict></dict>",
       nullptr},
      {"failure status", "<dict><key>Status</key><string>Failure</string><key>Diagnostics</key><dict>" + cfg + "</dict></dict>",
       "SysCfgDict: status=Failure"},
      {"not a dict", "<array/>", "SysCfgDict: response is not a dict"},
      {"no Diagnostics", "<dict><key>Status</key><string>Success</string></dict>",
       "SysCfgDict: Diagnostics/SysCfgDict not found in response"},
      {"Diagnostics not a dict", "<dict><key>Diagnostics</key><array/></dict>",
       "SysCfgDict: Diagnostics/SysCfgDict not found in response"},
      {"SysCfgDict not a dict", "<dict><key>Diagnostics</key><dict><key>SysCfgDict</key><string>x</string></dict></dict>",
       "SysCfgDict: Diagnostics/SysCfgDict not found in response"},
  };
  for (const auto& r : rows) {
    auto v = parse_xml(plist_doc(r.body));
    auto got = parse_syscfg_reply(v.ref());
    if (!r.error) {
      ASSERT_TRUE(got) << r.name << ": " << got.error();
      EXPECT_EQ(got->entries, (std::unordered_map<std::string, std::string>{{"SrNm", "F2LXYZ"}})) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error(), r.error) << r.name;
    }
  }

  auto empty = parse_xml(plist_doc("<dict><key>Diagnostics</key><dict><key>SysCfgDict</key><dict>"
                                   "<key>A</key><integer>1</integer><key>B</key><string>ab</string>"
                                   "</dict></dict></dict>"));
  auto none = parse_syscfg_reply(empty.ref());
  ASSERT_TRUE(none) << "no usable value is still a success";
  EXPECT_TRUE(none->entries.empty());
}

}  // namespace
}  // namespace zavrik_agent::ios::syscfg

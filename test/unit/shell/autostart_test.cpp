// The launch-at-login entries, both forms, written under a temporary home folder.

#include "shell/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/plist.hpp"

namespace zavrik_agent::shell {
namespace {

namespace fs = std::filesystem;

class temp_home {
 public:
  temp_home() {
    std::string tmpl = (fs::temp_directory_path() / "autostart-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~temp_home() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each expected Exec value was checked once against GLib (GKeyFile, then %% -> %, then
// g_shell_parse_argv), which gives back exactly the path.
struct exec_case {
  const char* path;
  const char* exec;
};

TEST(desktop_exec_argument, quoting_table) {
  const exec_case cases[] = {
      {"/usr/bin/zavrik-agent", R"("/usr/bin/zavrik-agent")"},
      {"/opt/Zavrik Agent/zavrik agent", R"("/opt/Zavrik Agent/zavrik agent")"},
      {R"(/opt/say "hi"/agent)", R"("/opt/say \\"hi\\"/agent")"},
      {"/opt/$HOME/agent", R"("/opt/\\$HOME/agent")"},
      {"/opt/`id`/agent", R"("/opt/\\`id\\`/agent")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/100%/agent %f", R"("/opt/100%%/agent %%f")"},
      {"/opt/it's;&|<>~*?#()=/agent", R"("/opt/it's;&|<>~*?#()=/agent")"},
      {"/opt/caffè/agent", R"("/opt/caffè/agent")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.path), c.exec) << c.path;
}

TEST(xml_escape, entities) {
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(xml_escape("]]>"), "]]&gt;");
  EXPECT_EQ(xml_escape("caffè"), "caffè");
}

TEST(xdg_autostart, enable_is_enabled_disable) {
  temp_home home;
  launch_at_login entry("Zavrik Agent", "/opt/zavrik/zavrik-agent", home.path(), std::nullopt,
                        autostart_form::xdg_autostart);
  auto dir = home.path() / ".config" / "autostart";
  EXPECT_EQ(entry.entry_path(), dir / "zavrik-agent.desktop");

  auto before = entry.is_enabled();
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_FALSE(*before);

  ASSERT_TRUE(entry.enable().has_value());
  EXPECT_EQ(read_file(entry.entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zavrik Agent\n"
            "Exec=\"/opt/zavrik/zavrik-agent\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry.entry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(*entry.is_enabled());

  // Enabling again rewrites the same entry and leaves no temporary file behind.
  auto first = read_file(entry.entry_path());
  ASSERT_TRUE(entry.enable().has_value());
  EXPECT_EQ(read_file(entry.entry_path()), first);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"zavrik-agent.desktop"});

  ASSERT_TRUE(entry.disable().has_value());
  EXPECT_FALSE(fs::exists(entry.entry_path()));
  EXPECT_FALSE(*entry.is_enabled());
  EXPECT_TRUE(entry.disable().has_value()) << "disabling an absent entry is fine";
}

TEST(xdg_autostart, config_home_choice) {
  temp_home home;
  struct config_case {
    std::optional<fs::path> xdg;
    fs::path expected;
  };
  const config_case cases[] = {
      {std::nullopt, home.path() / ".config/autostart/zavrik-agent.desktop"},
      {home.path() / "xdg", home.path() / "xdg/autostart/zavrik-agent.desktop"},
      {fs::path(""), home.path() / ".config/autostart/zavrik-agent.desktop"},
      {fs::path("relative/cfg"), home.path() / ".config/autostart/zavrik-agent.desktop"},
  };
  for (const auto& c : cases) {
    launch_at_login entry("Zavrik Agent", "/opt/a", home.path(), c.xdg, autostart_form::xdg_autostart);
    EXPECT_EQ(entry.entry_path(), c.expected);
    ASSERT_TRUE(entry.enable().has_value());
    EXPECT_TRUE(fs::is_regular_file(c.expected));
    ASSERT_TRUE(entry.disable().has_value());
  }
}

TEST(xdg_autostart, path_with_spaces_and_quotes) {
  temp_home home;
  launch_at_login entry("Zavrik Agent", R"(/Applications/Zavrik "Beta" $1/it's agent)", home.path(),
                        std::nullopt, autostart_form::xdg_autostart);
  ASSERT_TRUE(entry.enable().has_value());
  EXPECT_NE(read_file(entry.entry_path())
                .find("\nExec=\"/Applications/Zavrik \\\\\"Beta\\\\\" \\\\$1/it's agent\"\n"),
            std::string::npos)
      << read_file(entry.entry_path());
}

TEST(xdg_autostart, replaces_an_entry_for_another_executable) {
  temp_home home;
  launch_at_login old_entry("Zavrik Agent", "/old/agent", home.path(), std::nullopt,
                            autostart_form::xdg_autostart);
  launch_at_login new_entry("Zavrik Agent", "/new/agent", home.path(), std::nullopt,
                            autostart_form::xdg_autostart);
  ASSERT_TRUE(old_entry.enable().has_value());
  ASSERT_TRUE(new_entry.enable().has_value());
  auto text = read_file(new_entry.entry_path());
  EXPECT_NE(text.find("Exec=\"/new/agent\""), std::string::npos);
  EXPECT_EQ(text.find("/old/agent"), std::string::npos);
}

// Reads the written plist back with libplist: what launchd would see.
struct plist_view {
  std::optional<std::string> label;
  std::vector<std::string> arguments;
  std::optional<bool> run_at_load;
};

plist_view read_plist(const fs::path& p) {
  plist_view out;
  auto parsed = core::plist::value::parse(read_file(p));
  if (!parsed) {
    ADD_FAILURE() << "plist does not parse: " << parsed.error();
    return out;
  }
  auto root = parsed->ref();
  out.label = root.get("Label").string_value();
  for (auto e : root.get("ProgramArguments").elements())
    out.arguments.push_back(e.string_value().value_or("<not a string>"));
  out.run_at_load = root.get("RunAtLoad").bool_value();
  return out;
}

TEST(launch_agent, enable_is_enabled_disable) {
  temp_home home;
  launch_at_login entry("Zavrik Agent", "/Applications/Zavrik.app/Contents/MacOS/zavrik-agent",
                        home.path(), std::nullopt, autostart_form::launch_agent);
  auto dir = home.path() / "Library" / "LaunchAgents";
  EXPECT_EQ(entry.entry_path(), dir / "it.kelvoru.zavrik-agent.plist");
  EXPECT_FALSE(*entry.is_enabled());

  ASSERT_TRUE(entry.enable().has_value());
  EXPECT_EQ(read_file(entry.entry_path()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>it.kelvoru.zavrik-agent</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/Zavrik.app/Contents/MacOS/zavrik-agent</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_TRUE(*entry.is_enabled());

  auto first = read_file(entry.entry_path());
  ASSERT_TRUE(entry.enable().has_value());
  EXPECT_EQ(read_file(entry.entry_path()), first);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"it.kelvoru.zavrik-agent.plist"});

  ASSERT_TRUE(entry.disable().has_value());
  EXPECT_FALSE(*entry.is_enabled());
  EXPECT_TRUE(entry.disable().has_value());
}

TEST(launch_agent, special_characters_survive_a_plist_parser) {
  const char* paths[] = {
      R"(/Applications/Zavrik "Beta" Agent.app/Contents/MacOS/zavrik-agent)",
      "/Users/o'neil/Apps/R&D <test>/agent",
      "/Users/x/]]>/caffè/agent",
  };
  for (const char* path : paths) {
    temp_home home;
    launch_at_login entry("Zavrik Agent", path, home.path(), std::nullopt, autostart_form::launch_agent);
    ASSERT_TRUE(entry.enable().has_value()) << path;
    auto seen = read_plist(entry.entry_path());
    EXPECT_EQ(seen.label, "it.kelvoru.zavrik-agent");
    EXPECT_EQ(seen.arguments, std::vector<std::string>{path});
    EXPECT_EQ(seen.run_at_load, true);
  }
}

TEST(launch_at_login, unwritable_executable_paths_are_refused) {
  const std::string cases[] = {
      "",
      "relative/agent",
      "/opt/line\nbreak/agent",
      "/opt/tab\there",
      std::string("/opt/nul\0x", 10),
      "/opt/bad\xff" "utf8",
  };
  for (auto form : {autostart_form::xdg_autostart, autostart_form::launch_agent}) {
    for (const auto& path : cases) {
      temp_home home;
      launch_at_login entry("Zavrik Agent", path, home.path(), std::nullopt, form);
      auto result = entry.enable();
      EXPECT_FALSE(result.has_value()) << testing::PrintToString(path);
      EXPECT_FALSE(fs::exists(entry.entry_path().parent_path())) << "nothing written";
    }
  }
}

TEST(launch_at_login, entry_path_taken_by_a_folder) {
  for (auto form : {autostart_form::xdg_autostart, autostart_form::launch_agent}) {
    temp_home home;
    launch_at_login entry("Zavrik Agent", "/opt/agent", home.path(), std::nullopt, form);
    fs::create_directories(entry.entry_path() / "inside");

    auto enabled = entry.enable();
    EXPECT_FALSE(enabled.has_value());
    auto state = entry.is_enabled();
    EXPECT_FALSE(state.has_value());
    EXPECT_FALSE(entry.disable().has_value());
    EXPECT_TRUE(fs::is_directory(entry.entry_path() / "inside")) << "the folder is left alone";
    EXPECT_EQ(names_in(entry.entry_path().parent_path()),
              std::vector<std::string>{entry.entry_path().filename().string()})
        << "no temporary file left";
  }
}

TEST(launch_at_login, config_folder_is_a_file) {
  temp_home home;
  { std::ofstream(home.path() / ".config") << "not a folder"; }
  launch_at_login entry("Zavrik Agent", "/opt/agent", home.path(), std::nullopt,
                        autostart_form::xdg_autostart);
  auto enabled = entry.enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_NE(enabled.error().find("cannot create folder"), std::string::npos) << enabled.error();
  EXPECT_FALSE(*entry.is_enabled());
  EXPECT_TRUE(entry.disable().has_value());
  EXPECT_EQ(read_file(home.path() / ".config"), "not a folder");
}

}  // namespace
}  // namespace zavrik_agent::shell

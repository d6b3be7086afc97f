#include "core/logging.hpp"

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <map>
#include <mutex>

#include "core/env.hpp"
#include "core/text.hpp"

namespace zavrik_agent::core {
namespace {

constexpr std::string_view agent_target = "zavrik_agent";

// Level names as operators read them: ERROR, WARN, INFO, DEBUG, TRACE, right-aligned.
class level_flag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<level_flag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<level_flag>('*');
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

struct state {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  logging::filter active = logging::filter::parse(std::nullopt);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

state& global() {
  static state s;
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

namespace logging {

filter filter::parse(std::optional<std::string_view> spec, std::vector<std::string>* invalid) {
  filter f;
  if (spec) {
    std::string_view rest = *spec;
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      if (!item.empty()) {
        std::optional<directive> d;
        if (auto eq = item.find('='); eq != std::string_view::npos) {
          auto target = item.substr(0, eq);
          auto level = parse_level(item.substr(eq + 1));
          if (valid_target(target) && level) d = directive{std::string(target), *level};
        } else if (auto level = parse_level(item)) {
          d = directive{"", *level};
        } else if (valid_target(item)) {
          // A bare target enables everything for it.
          d = directive{std::string(item), spdlog::level::trace};
        }
        if (d) {
          f.directives_.push_back(std::move(*d));
        } else if (invalid) {
          invalid->emplace_back(item);
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (f.directives_.empty()) f.directives_.push_back({"", spdlog::level::err});
  // The agent's own directive always applies, replacing one for exactly its target.
  std::erase_if(f.directives_, [](const directive& d) { return d.target == agent_target; });
  f.directives_.push_back({std::string(agent_target), spdlog::level::debug});
  return f;
}

spdlog::level::level_enum filter::level_for(std::string_view target) const {
  // The most specific directive whose target is a prefix of this one wins.
  std::optional<spdlog::level::level_enum> best;
  std::size_t best_len = 0;
  bool have_global = false;
  spdlog::level::level_enum global_level = spdlog::level::err;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      have_global = true;
      global_level = d.level;
      continue;
    }
    if (target.starts_with(d.target) && (!best || d.target.size() >= best_len)) {
      best = d.level;
      best_len = d.target.size();
    }
  }
  if (best) return *best;
  return have_global ? global_level : spdlog::level::off;
}

void init(const filter& f, bool color) {
  auto& s = global();
  std::lock_guard lock(s.mutex);
  auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      color ? spdlog::color_mode::always : spdlog::color_mode::never);
  console->set_formatter(make_formatter());
  s.sink->add_sink(console);
  s.active = f;
  for (auto& [name, lg] : s.loggers) lg->set_level(f.level_for(name));
}

void init_from_env() {
  auto spec = env_text("SPDLOG_LEVEL");
  std::vector<std::string> invalid;
  auto f = filter::parse(spec, &invalid);
  for (const auto& item : invalid) std::cerr << "ignoring invalid log directive '" << item << "'\n";
  auto no_color = env_text("NO_COLOR");
  bool color = !(no_color && !no_color->empty());
  init(f, color);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  global().sink->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { global().sink->remove_sink(sink); }

}  // namespace logging

spdlog::logger& logger(std::string_view target) {
  auto& s = global();
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(target);
  if (it == s.loggers.end()) {
    auto lg = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    lg->set_level(s.active.level_for(target));
    lg->flush_on(spdlog::level::trace);
    it = s.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  return *it->second;
}

}  // namespace zavrik_agent::core

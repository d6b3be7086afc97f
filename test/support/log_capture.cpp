#include "support/log_capture.hpp"

namespace zavrik_agent::test_support {

class log_capture::sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<captured_line> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<captured_line> lines_;
};

log_capture::log_capture() : sink_(std::make_shared<sink>()) { core::logging::add_sink(sink_); }
log_capture::~log_capture() { core::logging::remove_sink(sink_); }

std::vector<captured_line> log_capture::lines() const { return sink_->snapshot(); }

std::vector<std::string> log_capture::messages(spdlog::level::level_enum level, std::string_view target) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.level == level && (target.empty() || l.target == target)) out.push_back(l.message);
  }
  return out;
}

bool log_capture::contains(spdlog::level::level_enum level, std::string_view message) const {
  for (auto& l : lines()) {
    if (l.level == level && l.message == message) return true;
  }
  return false;
}

}  // namespace zavrik_agent::test_support

#pragma once
// A fresh directory under the system's temporary folder (TMPDIR honoured),
// removed with everything in it when the owner goes away.

#include <filesystem>
#include <string_view>

namespace zavrik_agent::test_support {

class temp_dir {
 public:
  // Throws std::filesystem::filesystem_error when the directory cannot be made.
  explicit temp_dir(std::string_view prefix = "zavrik-test");
  ~temp_dir();
  temp_dir(temp_dir&& other) noexcept;
  temp_dir& operator=(temp_dir&& other) noexcept;
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;  // empty once moved from
};

}  // namespace zavrik_agent::test_support

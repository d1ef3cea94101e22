// Test processes put their scratch files in the test temporary folder under
// names that carry the process id ("<pid>-vars.json", "store-<pid>-a"). This
// removes them when the process's tests end, so runs leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The process id as a whole number in the name, not as part of a longer one.
bool NamesProcess(const std::string& name, const std::string& pid) {
  for (size_t at = name.find(pid); at != std::string::npos; at = name.find(pid, at + 1)) {
    size_t end = at + pid.size();
    bool starts = at == 0 || !std::isdigit((unsigned char)name[at - 1]);
    bool ends = end == name.size() || !std::isdigit((unsigned char)name[end]);
    if (starts && ends) return true;
  }
  return false;
}

class ScratchCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::string pid = std::to_string(getpid());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(::testing::TempDir(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;  // a file another cleanup took first is fine
      if (NamesProcess(it->path().filename().string(), pid)) std::filesystem::remove_all(it->path(), ignored);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace

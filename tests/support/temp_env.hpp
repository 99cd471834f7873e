#pragma once
// Per-test temporary HOME, XDG folders and support folder; restores the
// previous environment when destroyed.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velmora::test {

class TempEnv {
  public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path support() const { return root_ / "support"; }

  private:
    void set(const char* name, const std::string& value);
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmora::test

#pragma once
// A copy of a program that another account can run. A build folder inside a
// clone in a private folder (a 0700 home, `mktemp -d`) cannot be entered by
// any other account, so a test that runs a program as another user runs this
// copy instead: the program and what it loads from beside it, in a folder of
// the test's own under /tmp that every account may enter.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::test {

class ForeignRunnableCopy {
  public:
    // Copies `program` and the entries beside it named in `siblings` (files or
    // folders, e.g. "binaries", "resources"; missing ones are skipped) into a
    // fresh folder. Fails, saying why, when the folder cannot be made
    // reachable by every account.
    static std::expected<ForeignRunnableCopy, std::string> make(
        const std::filesystem::path& program, std::initializer_list<std::string_view> siblings = {});
    ForeignRunnableCopy(ForeignRunnableCopy&& other) noexcept;
    ForeignRunnableCopy& operator=(ForeignRunnableCopy&&) = delete;
    ForeignRunnableCopy(const ForeignRunnableCopy&) = delete;
    ~ForeignRunnableCopy();

    const std::filesystem::path& program() const { return program_; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    ForeignRunnableCopy(std::filesystem::path folder, std::filesystem::path program)
        : folder_(std::move(folder)), program_(std::move(program)) {}
    std::filesystem::path folder_;
    std::filesystem::path program_;
};

// Why an account other than this one cannot reach `path` (a folder on the
// way that others may not enter), or "" when it can.
std::string unreachable_by_others(const std::filesystem::path& path);

}  // namespace velmora::test

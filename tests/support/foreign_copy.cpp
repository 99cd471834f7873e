/*
 * Makes a program runnable by another account: it copies the program into a fresh folder under
 * /tmp and opens the modes of all it copied. make() builds the object as soon as the folder
 * exists, so each later error return removes the folder through the destructor.
 */
#include "support/foreign_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace velmora::test {

namespace fs = std::filesystem;

std::string unreachable_by_others(const fs::path& path) {
    // Climbs from the path itself to the root. The parent of the root is the root again, so the
    // break below is what ends the loop.
    for (fs::path p = fs::absolute(path); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return p.string() + ": cannot stat";
        // Entering a folder takes the execute bit for others, not the read bit: 0711 passes, 0750
        // does not.
        if (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0)
            return p.string() + " cannot be entered by other accounts (mode " +
                   std::to_string(st.st_mode & 07777) + ")";
        if (p == p.root_path()) break;
    }
    return {};
}

std::expected<ForeignRunnableCopy, std::string> ForeignRunnableCopy::make(
    const fs::path& program, std::initializer_list<std::string_view> siblings) {
    // /tmp itself, not TMPDIR: a TMPDIR of the test runner's may be private too.
    std::string tmpl = "/tmp/velmora-foreign-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("mkdtemp in /tmp failed");
    const fs::path folder = tmpl;
    ForeignRunnableCopy copy(folder, folder / program.filename());
    std::error_code ec;
    // mkdtemp() makes the folder 0700, which the check below would refuse.
    fs::permissions(folder, fs::perms(0755), ec);
    if (ec) return std::unexpected("chmod " + folder.string() + ": " + ec.message());
    if (auto why = unreachable_by_others(folder); !why.empty()) return std::unexpected(why);
    fs::copy_file(program, copy.program_, ec);
    if (ec) return std::unexpected("copy " + program.string() + ": " + ec.message());
    for (auto name : siblings) {
        const auto from = program.parent_path() / name;
        if (!fs::exists(from)) continue;
        fs::copy(from, folder / name, fs::copy_options::recursive, ec);
        if (ec) return std::unexpected("copy " + from.string() + ": " + ec.message());
    }
    // Readable and runnable by all; folders enterable.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The owner's execute bit decides for a file: 0700 becomes 0755, 0600 becomes 0644.
        const bool dir = it->is_directory();
        const bool exe =
            dir || (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        fs::permissions(it->path(), fs::perms(exe ? 0755 : 0644));
    }
    if (ec) return std::unexpected("listing " + folder.string() + ": " + ec.message());
    return copy;
}

ForeignRunnableCopy::ForeignRunnableCopy(ForeignRunnableCopy&& other) noexcept
    : folder_(std::move(other.folder_)), program_(std::move(other.program_)) {
    // A moved-from path has no promised value, so it is emptied here; otherwise the destructor of
    // the source could delete the folder that now belongs to this object.
    other.folder_.clear();
}

ForeignRunnableCopy::~ForeignRunnableCopy() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

}  // namespace velmora::test

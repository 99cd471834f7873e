/*
 * Collects the distinct parent directories of the files it is given, under one lock, and hands
 * them out as an unordered copy.
 */
#include "engine/scanner/changed_folders.hpp"

namespace velmora::engine::scanner {

void ChangedFolders::add_file(std::string_view file) {
    const auto slash = file.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : file.substr(0, slash);
    std::lock_guard lk(m_);
    // last_ starts out empty, so without the dirs_ check a first file whose directory is empty
    // would never be recorded.
    if (dir == last_ && !dirs_.empty()) return;
    last_.assign(dir);
    dirs_.insert(last_);
}

std::vector<std::string> ChangedFolders::folders() const {
    std::lock_guard lk(m_);
    return {dirs_.begin(), dirs_.end()};
}

bool ChangedFolders::empty() const {
    std::lock_guard lk(m_);
    return dirs_.empty();
}

}  // namespace velmora::engine::scanner

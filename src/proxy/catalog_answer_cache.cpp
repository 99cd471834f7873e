#include "proxy/catalog_answer_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::proxy {

std::shared_ptr<const AnswerFile> AnswerFile::holding(std::string_view bytes) {
    const int fd = ::memfd_create("velmora-answer", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    std::shared_ptr<const AnswerFile> file(new AnswerFile(fd));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return file;
}

AnswerFile::~AnswerFile() {
    ::close(fd_);
}

void CatalogAnswerCache::enter_locked(std::uint64_t generation) {
    if (seen_ && generation == generation_) return;
    seen_ = true;
    generation_ = generation;
    entries_.clear();
    by_use_.clear();
    bytes_ = 0;
}

CatalogAnswerCache::Hit CatalogAnswerCache::find_answer(const std::string& key, std::uint64_t generation) {
    std::lock_guard lk(mutex_);
    enter_locked(generation);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    by_use_.splice(by_use_.begin(), by_use_, it->second);
    return Hit{it->second->body, it->second->file};
}

void CatalogAnswerCache::store(const std::string& key, std::uint64_t generation,
                               std::shared_ptr<const std::string> body) {
    if (!body || body->size() > max_bytes_) return;
    // Made before the lock: writing the file takes a while.
    std::shared_ptr<const AnswerFile> file;
    if (body->size() >= kFileFrom && 2 * body->size() <= max_bytes_) file = AnswerFile::holding(*body);
    const std::size_t bytes = file ? 2 * body->size() : body->size();
    std::lock_guard lk(mutex_);
    if (!seen_ || generation != generation_ || entries_.contains(key)) return;
    while (!by_use_.empty() && bytes_ + bytes > max_bytes_) {
        bytes_ -= by_use_.back().bytes;
        entries_.erase(by_use_.back().key);
        by_use_.pop_back();
    }
    bytes_ += bytes;
    by_use_.push_front(Entry{key, std::move(body), std::move(file), bytes});
    entries_.emplace(by_use_.front().key, by_use_.begin());
}

std::size_t CatalogAnswerCache::entries() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

}  // namespace velmora::proxy

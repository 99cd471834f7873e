/*
 * Keeps rendered texts in a recency list with a hash index over it, both under one mutex and both
 * emptied when a lookup brings a different catalog generation. A request looks its key up first
 * and stores after a miss; a store is accepted only for the generation that the last lookup set.
 * Once a large text is found again, the lookup also puts its bytes in an in-memory file and
 * charges them a second time against the cap.
 */
#include "proxy/catalog_answer_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::proxy {

std::shared_ptr<const AnswerFile> AnswerFile::holding(std::string_view bytes) {
    const int fd = ::memfd_create("velmora-answer", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    // The descriptor is owned from here on, so a failed write below closes it through the
    // destructor.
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
    Hit hit;
    {
        std::lock_guard lk(mutex_);
        enter_locked(generation);
        auto it = entries_.find(key);
        if (it == entries_.end()) return {};
        by_use_.splice(by_use_.begin(), by_use_, it->second);
        hit = Hit{it->second->body, it->second->file};
    }
    // A large answer gets its file when it is asked for again: most pages
    // rendered once are never asked for twice, and writing the file costs
    // about as much as sending the bytes. Made outside the lock.
    if (hit.file || hit.body->size() < kFileFrom || 2 * hit.body->size() > max_bytes_) return hit;
    auto file = AnswerFile::holding(*hit.body);
    if (!file) return hit;
    std::lock_guard lk(mutex_);
    auto it = entries_.find(key);
    // The lock was released while the file was written: the entry may have gone, or another thread
    // may have given it a file. This hit then goes out with its body alone.
    if (!seen_ || generation != generation_ || it == entries_.end() || it->second->body != hit.body ||
        it->second->file)
        return hit;
    const std::size_t more = hit.body->size();
    // Room for the copy: entries other than this one go, least recent first.
    while (bytes_ + more > max_bytes_ && by_use_.back().key != key) {
        bytes_ -= by_use_.back().bytes;
        // The index key is a view into the list entry, so it is erased before the entry is popped.
        entries_.erase(by_use_.back().key);
        by_use_.pop_back();
    }
    if (bytes_ + more > max_bytes_) return hit;
    it->second->file = file;
    it->second->bytes += more;
    bytes_ += more;
    hit.file = std::move(file);
    return hit;
}

void CatalogAnswerCache::store(const std::string& key, std::uint64_t generation,
                               std::shared_ptr<const std::string> body) {
    if (!body || body->size() > max_bytes_) return;
    const std::size_t bytes = body->size();
    std::lock_guard lk(mutex_);
    if (!seen_ || generation != generation_ || entries_.contains(key)) return;
    while (!by_use_.empty() && bytes_ + bytes > max_bytes_) {
        bytes_ -= by_use_.back().bytes;
        entries_.erase(by_use_.back().key);
        by_use_.pop_back();
    }
    bytes_ += bytes;
    by_use_.push_front(Entry{key, std::move(body), nullptr, bytes});
    // The view must point at the key inside the list node, which stays put when spliced, not at
    // the caller's string.
    entries_.emplace(by_use_.front().key, by_use_.begin());
}

std::size_t CatalogAnswerCache::entries() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

}  // namespace velmora::proxy

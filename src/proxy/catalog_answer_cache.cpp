#include "proxy/catalog_answer_cache.hpp"

#include <utility>

namespace velmora::proxy {

void CatalogAnswerCache::enter_locked(std::uint64_t generation) {
    if (seen_ && generation == generation_) return;
    seen_ = true;
    generation_ = generation;
    entries_.clear();
    by_use_.clear();
    bytes_ = 0;
}

std::shared_ptr<const std::string> CatalogAnswerCache::find(const std::string& key,
                                                            std::uint64_t generation) {
    std::lock_guard lk(mutex_);
    enter_locked(generation);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    by_use_.splice(by_use_.begin(), by_use_, it->second);
    return it->second->body;
}

void CatalogAnswerCache::store(const std::string& key, std::uint64_t generation,
                               std::shared_ptr<const std::string> body) {
    if (!body || body->size() > max_bytes_) return;
    std::lock_guard lk(mutex_);
    if (!seen_ || generation != generation_ || entries_.contains(key)) return;
    while (!by_use_.empty() && bytes_ + body->size() > max_bytes_) {
        bytes_ -= by_use_.back().body->size();
        entries_.erase(by_use_.back().key);
        by_use_.pop_back();
    }
    bytes_ += body->size();
    by_use_.push_front(Entry{key, std::move(body)});
    entries_.emplace(by_use_.front().key, by_use_.begin());
}

std::size_t CatalogAnswerCache::entries() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

}  // namespace velmora::proxy

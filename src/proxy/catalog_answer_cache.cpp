#include "proxy/catalog_answer_cache.hpp"

#include <utility>

namespace velmora::proxy {

void CatalogAnswerCache::enter_locked(std::uint64_t generation) {
    if (seen_ && generation == generation_) return;
    seen_ = true;
    generation_ = generation;
    entries_.clear();
    bytes_ = 0;
}

std::shared_ptr<const std::string> CatalogAnswerCache::find(const std::string& key,
                                                            std::uint64_t generation) {
    std::lock_guard lk(mutex_);
    enter_locked(generation);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

void CatalogAnswerCache::store(const std::string& key, std::uint64_t generation,
                               std::shared_ptr<const std::string> body) {
    if (!body) return;
    std::lock_guard lk(mutex_);
    if (!seen_ || generation != generation_) return;
    if (bytes_ + body->size() > max_bytes_) return;
    auto [it, inserted] = entries_.try_emplace(key, std::move(body));
    if (inserted) bytes_ += it->second->size();
}

std::size_t CatalogAnswerCache::entries() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

}  // namespace velmora::proxy

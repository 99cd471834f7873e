#pragma once
// Rendered catalog API answers: the body text of a successful answer, keyed
// by route, parameters and caller kind, valid for one catalog generation.
// The first request after a change renders and stores; the others send the
// stored bytes. A request that sees a new generation drops every entry; a
// store made for an older generation than the newest seen is ignored, so an
// answer rendered across a change never outlives it.
//
// Owned by the catalog API's route handler. Any thread; one mutex, held for
// the lookup or the insert only. Stored texts are shared, never copied.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::proxy {

class CatalogAnswerCache {
  public:
    // Beyond `max_bytes` of stored text, further answers are not kept.
    explicit CatalogAnswerCache(std::size_t max_bytes = std::size_t{64} << 20) : max_bytes_(max_bytes) {}

    std::shared_ptr<const std::string> find(const std::string& key, std::uint64_t generation);
    void store(const std::string& key, std::uint64_t generation, std::shared_ptr<const std::string> body);
    std::size_t entries() const;

  private:
    void enter_locked(std::uint64_t generation);

    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    bool seen_ = false;
    std::uint64_t generation_ = 0;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> entries_;
};

}  // namespace velmora::proxy

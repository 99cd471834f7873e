#pragma once
// Rendered catalog API answers: the body text of a successful answer, keyed
// by route, parameters and caller kind, valid for one catalog generation.
// The first request after a change renders and stores; the others send the
// stored bytes. A request that sees a new generation drops every entry; a
// store made for an older generation than the newest seen is ignored, so an
// answer rendered across a change never outlives it. Within the byte cap the
// answers used least recently make room for new ones.
//
// Owned by the catalog API's route handler. Any thread; one mutex, held for
// the lookup or the insert only. Stored texts are shared, never copied.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::proxy {

// The bytes of a large answer also held in an anonymous in-memory file, so
// that a socket is sent them from the kernel's own pages (sendfile) instead
// of having them copied in from the process for every request.
class AnswerFile {
  public:
    // Null when no such file can be made.
    static std::shared_ptr<const AnswerFile> holding(std::string_view bytes);
    ~AnswerFile();
    AnswerFile(const AnswerFile&) = delete;
    AnswerFile& operator=(const AnswerFile&) = delete;
    int fd() const noexcept { return fd_; }

  private:
    explicit AnswerFile(int fd) noexcept : fd_(fd) {}
    int fd_;
};

class CatalogAnswerCache {
  public:
    // At most `max_bytes` of stored text (the file copies of large answers
    // counted too); an answer larger than that is not kept. Album pages also
    // keep what they read of each album (AlbumPageCache), a few MiB per
    // 50,000 albums, and the albums' written objects, at most 32 MiB.
    explicit CatalogAnswerCache(std::size_t max_bytes = std::size_t{48} << 20) : max_bytes_(max_bytes) {}

    // Answers from this size on are also kept as an AnswerFile, from the
    // first time they are found again.
    static constexpr std::size_t kFileFrom = std::size_t{64} << 10;

    struct Hit {
        std::shared_ptr<const std::string> body;  // null: not kept
        std::shared_ptr<const AnswerFile> file;   // the same bytes, when kept as a file too
    };
    Hit find_answer(const std::string& key, std::uint64_t generation);
    std::shared_ptr<const std::string> find(const std::string& key, std::uint64_t generation) {
        return find_answer(key, generation).body;
    }
    void store(const std::string& key, std::uint64_t generation, std::shared_ptr<const std::string> body);
    std::size_t entries() const;

  private:
    void enter_locked(std::uint64_t generation);

    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    bool seen_ = false;
    std::uint64_t generation_ = 0;
    std::size_t bytes_ = 0;
    struct Entry {
        std::string key;
        std::shared_ptr<const std::string> body;
        std::shared_ptr<const AnswerFile> file;
        std::size_t bytes = 0;  // the body's, twice over with its file
    };
    std::list<Entry> by_use_;                                                   // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> entries_;  // keys of by_use_
};

}  // namespace velmora::proxy

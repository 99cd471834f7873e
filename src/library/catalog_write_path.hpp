#pragma once
// What the engine adapter needs of the catalog write path: the write-block
// notice, the one-time write initialisation, the writer activity counters
// and the library-rebuilding flag. BasicCatalogWritePath is the program's
// implementation until the bounded catalog writer takes these over.
//
// Any thread; each value has its own lock or is atomic.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "library/catalog_writer.hpp"

namespace velmora::engine::db {
class LocalLibrary;
}

namespace velmora::library {

// Operations waiting for and holding the catalog writer, split into
// catalog_mutation and the rest.
struct WriterActivity {
    std::int64_t waiting_mutations = 0;
    std::int64_t waiting_others = 0;
    std::int64_t active_mutations = 0;
    std::int64_t active_others = 0;
    bool any() const noexcept {
        return waiting_mutations != 0 || waiting_others != 0 || active_mutations != 0 || active_others != 0;
    }
};

class CatalogWritePath {
  public:
    virtual ~CatalogWritePath() = default;
    virtual void set_catalog_write_block_notice(std::optional<std::string> notice) = 0;
    virtual std::optional<std::string> catalog_write_block_notice() = 0;
    virtual void block_catalog_writes_with_notice(const std::string& notice) = 0;
    // Forgets the write initialisation and the notice (the engine went away).
    virtual void reset_library_write_state() = 0;
    virtual core::Status ensure_catalog_schema_additions(const engine::db::LocalLibrary& engine) = 0;
    // True when the one-time initialisation ran now and succeeded (catalog
    // readiness is then announced by the caller); false when it had already.
    virtual core::Result<bool> library_write_init(const engine::db::LocalLibrary& engine) = 0;
    virtual WriterActivity writer_activity() = 0;
    virtual bool library_rebuilding() = 0;
    virtual void set_library_rebuilding(bool on) = 0;
};

class BasicCatalogWritePath final : public CatalogWritePath {
  public:
    explicit BasicCatalogWritePath(CatalogWriterState& writer) : writer_(writer) {}
    void set_catalog_write_block_notice(std::optional<std::string> notice) override;
    std::optional<std::string> catalog_write_block_notice() override;
    void block_catalog_writes_with_notice(const std::string& notice) override;
    void reset_library_write_state() override;
    core::Status ensure_catalog_schema_additions(const engine::db::LocalLibrary& engine) override;
    core::Result<bool> library_write_init(const engine::db::LocalLibrary& engine) override;
    WriterActivity writer_activity() override;
    bool library_rebuilding() override { return rebuilding_.load(); }
    void set_library_rebuilding(bool on) override { rebuilding_.store(on); }

  private:
    struct InitState {
        bool configured = false;
        std::optional<core::Status> outcome;  // of the one-time initialisation
    };
    CatalogWriterState& writer_;
    core::Guarded<std::optional<std::string>> notice_;
    core::Guarded<InitState> init_;
    std::atomic<bool> rebuilding_{false};
};

}  // namespace velmora::library

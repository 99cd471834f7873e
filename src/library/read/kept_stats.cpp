/*
 * Serves library statistics from a stored copy while it is still current, and otherwise computes
 * them through the given reader. The order carries the correctness: the generation is read first,
 * then armed on the writer, then the facts are read, and last they are stored under that first
 * generation.
 */
#include "library/read/kept_stats.hpp"

#include <optional>

#include "core/log.hpp"
#include "engine/db/pass_generation.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

constexpr const char* kTarget = "local_library::commands";
constexpr const char* kKeptName = "library_stats";
// A scan's write transaction is not waited for: the facts are then read
// afresh and left unkept.
constexpr int kWriterBusyMs = 50;

// A missing opener, a failed open and a refused timeout all end in nullopt, which the caller takes
// as nothing to keep with.
std::optional<Database> free_writer(const KeptStatsWriter& open) {
    if (!open) return std::nullopt;
    auto w = open();
    if (!w) {
        VLOG_DEBUG(kTarget, "library stats kept facts: no writer: {}", w.error().message);
        return std::nullopt;
    }
    if (auto r = w->set_busy_timeout(kWriterBusyMs); !r) return std::nullopt;
    return std::move(*w);
}

}  // namespace

core::Result<core::Json> kept_catalog_facts(Database& reader, const KeptStatsWriter& writer,
                                            const CatalogFactsRead& read) {
    // Inside a read transaction the reads below could predate the arming.
    std::optional<std::int64_t> generation;
    if (!reader.in_transaction()) {
        auto g = db::read_catalog_generation(reader);
        if (!g) VLOG_WARN(kTarget, "library stats kept facts: {}", g.error().message);
        if (g && *g) generation = **g;
    }
    if (generation) {
        auto kept = db::read_kept_read(reader, kKeptName);
        if (!kept) VLOG_WARN(kTarget, "library stats kept facts: {}", kept.error().message);
        if (kept && *kept && (*kept)->generation == *generation) {
            // Parsing without exceptions turns a damaged body into a non-object, which falls
            // through to a fresh read.
            auto facts = core::Json::parse((*kept)->body, nullptr, false);
            if (facts.is_object()) return facts;
        }
    }
    std::optional<Database> w;
    // Without a generation there is nothing to stamp the facts with, so no writer is opened.
    if (generation) w = free_writer(writer);
    if (w) {
        if (auto st = db::arm_catalog_generation(*w); !st) {
            VLOG_DEBUG(kTarget, "library stats kept facts: {}", st.error().message);
            w.reset();
        }
    }
    auto facts = read(reader);
    if (!facts || !w) return facts;
    // If the generation has moved on since it was read, this stamp no longer matches and the next
    // call reads afresh.
    if (auto st = db::keep_read(*w, kKeptName, *generation, facts->dump()); !st)
        VLOG_DEBUG(kTarget, "library stats kept facts: {}", st.error().message);
    return facts;
}

}  // namespace velmora::library

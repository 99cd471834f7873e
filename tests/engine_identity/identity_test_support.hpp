#pragma once
// A real catalog (the tag tests' fixture) with builders for the rows the
// album passes work on, and a dump of every row for idempotence checks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../engine_tags/tags_test_support.hpp"

namespace velmora::engine::identity::test {

struct TrackSpec {
    std::optional<std::int64_t> disc;
    std::optional<std::int64_t> number;
    bool dsd = false;
    std::string status = "present";
    bool user_edited = false;
    std::vector<std::string> performers;
    std::string dir = "a";  // folder under the library root
};

struct Rows : tags::test::Catalog {
    std::int64_t artist(const std::string& name) const;
    std::int64_t album(const std::string& title, std::optional<std::int64_t> artist,
                       const std::string& extra_columns = "", const std::string& extra_values = "") const;
    // A file row and its track in the album; the track's id.
    std::int64_t track(std::int64_t album, const TrackSpec& spec = {}) const;
    std::int64_t artwork(const std::string& source) const;
    std::int64_t value(const std::string& sql) const { return count(sql); }
    std::string text(const std::string& sql) const;
    // Every row of the catalog tables the passes write, all columns.
    std::string dump() const;

    mutable int next_file = 0;
};

}  // namespace velmora::engine::identity::test

#pragma once
// The catalog's part of the library statistics (counts, totals, formats, art
// sources) kept in the catalog under the generation it was read at, so that
// the first statistics after a start, or in the other program on the same
// catalog, need not walk every track again.
#include <functional>

#include "core/error.hpp"
#include "core/json.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

// A short write connection of the program's own, for arming the generation
// and keeping the result; none leaves the result unkept.
using KeptStatsWriter = std::function<core::Result<Database>()>;
using CatalogFactsRead = std::function<core::Result<core::Json>(Database&)>;

// The kept facts when the generation still stands where they were read;
// else reads them afresh and keeps them when a writer is free at once.
core::Result<core::Json> kept_catalog_facts(Database& reader, const KeptStatsWriter& writer,
                                            const CatalogFactsRead& read);

}  // namespace velmora::library

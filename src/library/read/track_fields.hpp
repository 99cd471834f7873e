#pragma once
// Shared SQL texts and values for how a track reads in every answer. The
// expressions use the aliases t (tracks), f (files, LEFT JOIN on t.file_id)
// and ar (album artist, LEFT JOIN through the track's album).
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

// Lower-case format label: extension, else container, else codec; aif and
// aifc read as aiff; empty when none.
extern const std::string kFormatLabelExpr;
// Distinct performer names, else the album artist's name, else ''.
extern const std::string kPerformerArtistExpr;

// This machine's identifier, asked of its source at most once per back-end
// call: a page of tracks must not read the id file once per row.
class MachineIdOnce {
  public:
    explicit MachineIdOnce(MachineIdSource& source) : source_(source) {}
    const std::string& get();

  private:
    MachineIdSource& source_;
    std::optional<std::string> value_;
};

// A non-empty column text as is; otherwise the local machine id, or null
// when that is empty too.
core::Json machine_id_value(std::string_view text, MachineIdOnce& local);

// Empty text becomes null.
core::Json text_or_null(const std::string& s);
core::Json int_or_null(const std::optional<std::int64_t>& v);

}  // namespace velmora::library

/*
 * Runs statements row by row and puts the failing step's text before the database's message.
 * Binding, walking and row reading share one path, whichever way the statement was prepared.
 */
#include "library/read/query_support.hpp"

#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

core::Json with_items(core::Json answer, const char* key, core::Json list) {
    // The copy has to come first, because the move below empties the list.
    answer["items"] = list;
    answer[key] = std::move(list);
    return answer;
}

core::Status for_each_row(engine::db::Database& db, std::string_view sql,
                          std::span<const engine::db::SqlValue> params, const StepTexts& texts,
                          const RowReader& read, Prepare prepare) {
    const auto run = [&](engine::db::Statement& st) -> core::Status {
        if (auto b = st.bind_all(params); !b) return fail_step(texts.query, b.error());
        // Holds the row reader's own error: returning false merely stops the walk, so the error
        // has to be carried out separately. It stays a success if no read fails.
        core::Status read_failed;
        auto walked = engine::db::for_each_row(st, [&](engine::db::Statement& row) {
            if (auto r = read(row); !r) {
                read_failed = fail_step(texts.row, r.error());
                return false;
            }
            return true;
        });
        if (!walked) return fail_step(texts.row, walked.error());
        return read_failed;
    };
    if (prepare == Prepare::Cached) {
        auto st = db.prepare_cached(sql);
        if (!st) return fail_step(texts.prepare, st.error());
        return run(*st);
    }
    auto st = db.prepare(sql);
    if (!st) return fail_step(texts.prepare, st.error());
    return run(*st);
}

core::Result<std::int64_t> count_of(engine::db::Database& db, std::string_view what, std::string_view sql,
                                    std::initializer_list<engine::db::SqlValue> params) {
    auto r = db.query_int(sql, params);
    if (!r) return core::fail(fmt::format("{} failed: {}", what, r.error().message));
    return *r;
}

engine::db::SqlValue search_needle(const std::optional<ListParams>& params) {
    // Absent parameters and an absent needle both bind as NULL; a present but empty needle is
    // passed on as it is.
    if (!params || !params->contains) return std::monostate{};
    return *params->contains;
}

}  // namespace velmora::library

/*
 * Pins down the text each library error shows to users of `text()`, and which error codes survive
 * as an errno. The texts are compared whole, so a change of wording or punctuation in the error
 * type fails here. The remaining tests cover the two inputs that need converting: a
 * `std::error_code` and a path that is not valid UTF-8.
 */
#include "engine/db/library_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ios>

namespace velmora::engine::db {
namespace {

TEST(LibraryErrorTest, DisplayTextsAreExact) {
    struct Case {
        LibraryError error;
        std::string text;
    };
    const Case cases[] = {
        {{LibraryError::AppDataDirUnavailable{}}, "could not determine OS app-data directory"},
        {{LibraryError::Io{"/tmp/x", "No such file or directory (os error 2)"}},
         "I/O error at /tmp/x: No such file or directory (os error 2)"},
        {LibraryError::sqlite({5, "database is locked"}), "database is locked"},
        {LibraryError::migration("migration 021_albums_status failed: no such column: status"),
         "database migration failed: migration 021_albums_status failed: no such column: status"},
        {{LibraryError::TomlRead{"expected `=`"}}, "expected `=`"},
        {{LibraryError::TomlWrite{"unsupported value"}}, "unsupported value"},
        {{LibraryError::FolderNotFound{-3}}, "folder not found: -3"},
        {{LibraryError::InvalidPath{"<missing job file>"}}, "invalid path: <missing job file>"},
        {LibraryError::invalid_job_type("staged tags encode: x"), "invalid job type: staged tags encode: x"},
        {{LibraryError::ForcedJobFailure{}}, "forced job failure"},
        {{LibraryError::TagRead{"/m/a.flac", "bad header"}},
         "failed to read tags from /m/a.flac: bad header"},
        {{LibraryError::NotFound{"album", 7}}, "album not found: 7"},
        {{LibraryError::InvalidPlaybackPosition{-5}}, "invalid playback position: -5"},
        {{LibraryError::WriteMutexBusy{}}, "SQLite write mutex busy"},
    };
    // `EXPECT_EQ` carries on after a mismatch, so one run lists every text that differs.
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// An I/O error keeps the errno it came with, for a caller that classifies
// it; an error code of another kind is no errno.
TEST(LibraryErrorTest, IoErrorKeepsItsErrno) {
    // EACCES is 13 on Linux, the number that ends the text below.
    const auto refused = LibraryError::io("/m/a.flac", std::error_code(EACCES, std::generic_category()));
    EXPECT_EQ(std::get<LibraryError::Io>(refused.value).os_error, EACCES);
    EXPECT_EQ(refused.text(), "I/O error at /m/a.flac: Permission denied (os error 13)");
    // This code has the value 1 in the iostream category, and 1 as an errno would read as EPERM.
    // The category decides, so `os_error` stays 0.
    const auto other = LibraryError::io("/m/a.flac", std::make_error_code(std::io_errc::stream));
    EXPECT_EQ(std::get<LibraryError::Io>(other.value).os_error, 0);
}

TEST(LibraryErrorTest, NonUtf8PathIsShownWithReplacement) {
    // The byte FF never occurs in UTF-8, and the text shows U+FFFD for it, encoded as EF BF BD.
    // The dot after each escape also ends it, since a hex escape takes in every hex digit that
    // follows.
    LibraryError e{LibraryError::InvalidPath{std::filesystem::path(std::string("/m/\xff.flac"))}};
    EXPECT_EQ(e.text(), "invalid path: /m/\xEF\xBF\xBD.flac");
}

}  // namespace
}  // namespace velmora::engine::db

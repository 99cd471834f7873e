/*
 * Puts a thin file layer over SQLite's unix one so that long writes to statement journals arrive
 * in pieces. register_journal_vfs copies the unix layer, swaps in open_file and makes the copy the
 * default. open_file hands other files straight to the unix layer, and gives a statement journal a
 * small header whose methods forward to the unix file behind it. Of those methods only
 * journal_write alters the call it passes on.
 */
#include "engine/db/journal_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>

namespace velmora::engine::db {

namespace {

// Well under what the unix layer takes in one write.
constexpr int kWritePiece = 64 << 10;

// A statement journal: the unix layer's file sits right after this header.
struct JournalFile {
    sqlite3_file base;
    // Points into the same block of memory as the header, kHeader bytes from its start, so it is
    // never freed by itself.
    sqlite3_file* real;
};

// The cast holds because base is the first member: the pointer SQLite passes is also the address
// of the JournalFile.
sqlite3_file* real_of(sqlite3_file* f) {
    return reinterpret_cast<JournalFile*>(f)->real;
}

int journal_close(sqlite3_file* f) {
    return real_of(f)->pMethods->xClose(real_of(f));
}
int journal_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
// Writes pieces of at most 65,536 bytes, each at its own offset: 150,000 bytes at offset 0 become
// 65,536 at 0, 65,536 at 65,536 and 18,928 at 131,072. The first failing piece ends the loop with
// its error code, and the pieces before it stay written. A length of zero writes nothing and
// succeeds.
int journal_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    const auto* bytes = static_cast<const unsigned char*>(buf);
    for (int done = 0; done < n;) {
        const int piece = std::min(kWritePiece, n - done);
        if (int rc = real_of(f)->pMethods->xWrite(real_of(f), bytes + done, piece, off + done);
            rc != SQLITE_OK)
            return rc;
        done += piece;
    }
    return SQLITE_OK;
}
int journal_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int journal_sync(sqlite3_file* f, int flags) {
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int journal_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int journal_lock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int journal_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int journal_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int journal_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int journal_sector(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int journal_device(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

// The leading 1 is the version of the method table. It tells SQLite that the shared memory and
// memory mapping entries are not offered, so the null pointers are not called.
const sqlite3_io_methods kJournalMethods = {1,
                                            journal_close,
                                            journal_read,
                                            journal_write,
                                            journal_truncate,
                                            journal_sync,
                                            journal_size,
                                            journal_lock,
                                            journal_unlock,
                                            journal_reserved,
                                            journal_control,
                                            journal_sector,
                                            journal_device,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};

// The header's size rounded up to a multiple of 8, which keeps the unix file behind it aligned: 12
// would become 16, while 16 stays 16.
constexpr int kHeader = static_cast<int>((sizeof(JournalFile) + 7) & ~std::size_t{7});

// The layer's app data is the unix layer it stands on; only the unix layer's
// own open reads the unix app data, and it is always handed the unix layer.
int open_file(sqlite3_vfs* layer, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* unix_vfs = static_cast<sqlite3_vfs*>(layer->pAppData);
    // Every other file is the unix layer's own, in the same place.
    if (!(flags & SQLITE_OPEN_SUBJOURNAL)) return unix_vfs->xOpen(unix_vfs, name, f, flags, out_flags);
    auto* j = reinterpret_cast<JournalFile*>(f);
    // SQLite closes a file after a failed open if its methods are set. They stay null until the
    // unix open has succeeded, so a failure leaves no half-open journal to close.
    j->base.pMethods = nullptr;
    j->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(f) + kHeader);
    j->real->pMethods = nullptr;
    if (int rc = unix_vfs->xOpen(unix_vfs, name, j->real, flags, out_flags); rc != SQLITE_OK) return rc;
    j->base.pMethods = &kJournalMethods;
    return SQLITE_OK;
}

}  // namespace

bool register_journal_vfs() {
    // The static runs this once, even when several threads call together, and keeps the answer; a
    // failed registration is not tried again.
    static const bool registered = [] {
        sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
        if (!unix_vfs) return false;
        // SQLite keeps the pointer it is given, so the layer must live as long as the program. The
        // copy brings along the unix layer's other functions, such as delete and access.
        static sqlite3_vfs layer = *unix_vfs;
        layer.pNext = nullptr;
        layer.zName = "velmora-unix";
        // SQLite allocates this many bytes for each file it opens, so the size must cover the
        // header and the unix file after it.
        layer.szOsFile = kHeader + unix_vfs->szOsFile;
        layer.pAppData = unix_vfs;
        layer.xOpen = open_file;
        // The 1 makes this the default layer for connections opened afterwards without naming one;
        // those already open keep theirs.
        return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
    }();
    return registered;
}

}  // namespace velmora::engine::db

// The state files of both programs on a disk that fills up: a store that
// cannot be written leaves the file it would replace whole, and no
// temporary file behind. A file-size limit stands in for the full disk:
// every write past its first bytes fails as ENOSPC would (EFBIG).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/catalog_wipe_markers.hpp"
#include "app/library_sources_file.hpp"
#include "auth/access_token_file.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "daemon/instance_liveness.hpp"
#include "daemon/service_watch.hpp"
#include "daemon/update_integrity.hpp"
#include "engine/db/migration_state.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

// While it lives no file of the process grows past `bytes`.
class FullDisk {
  public:
    // SIGXFSZ is ignored before the limit drops, because its default action would kill the process
    // at the first write past the limit. Ignored, the write fails with EFBIG and the store sees an
    // ordinary error.
    explicit FullDisk(rlim_t bytes) {
        old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Starting from the old limits keeps rlim_max as it was. Only the soft limit is lowered,
        // so the destructor can raise it again without privileges.
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_signal_);
    }
    // A copy would restore the old limit when it died, lifting the limit while the first object
    // still lives.
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

  private:
    rlimit old_{};
    sighandler_t old_signal_ = SIG_DFL;
};

// Matches ".tmp" anywhere in a name, not only at its end. The iterator throws when `dir` does not
// exist.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            out.push_back(e.path().filename().string());
    return out;
}

TEST(StateFilesOnAFullDisk, AFailedStoreLeavesTheOldFileWholeAndNoTemporary) {
    velmora::test::TempEnv env;
    const fs::path catalog = core::support_dir() / "local-core" / "velmora-local.sqlite";
    fs::create_directories(catalog.parent_path());
    LibrarySourcesFile sources(core::support_dir());
    core::Runtime runtime{"full-disk-rt", 1, 1};
    daemon::ServiceWatch watch;
    daemon::InstanceLiveness liveness(runtime, watch, "gui");
    // 200 characters cannot fit under the 16-byte limit used below, so whatever a writer wraps
    // around them, its second store has to cross it.
    const std::string long_text(200, 'x');
    struct Writer {
        std::string name;
        fs::path file;
        // Returns nothing: what a store reports is dropped, and the files on disk alone decide the
        // test.
        std::function<void(int generation)> store;  // generation 2 is the long one
    };
    // The lambdas hold references to the locals above, so those must outlive this array.
    const Writer writers[] = {
        {"migration state", engine::db::migrate_state_path(catalog),
         [&](int g) {
             engine::db::MigrationState s;
             s.phase = g == 1 ? "old" : long_text;
             (void)s.store(catalog);
         }},
        {"update integrity state", core::support_dir() / "update_integrity_state.json",
         [&](int g) {
             daemon::UpdateIntegrity::save_mismatch_state({std::nullopt, 1, g == 1 ? "old" : long_text});
         }},
        {"library sources", sources.path(),
         [&](int g) {
             (void)sources.write_sources_json({{.id = "s1", .path = g == 1 ? "/music" : "/" + long_text}},
                                              SourcesWriteIntent::Normal);
         }},
        {"wipe marker", core::support_dir() / "wipe-pending.json",
         [&](int g) {
             (void)write_marker_file(core::support_dir() / "wipe-pending.json",
                                     g == 1 ? R"({"g":1})" : R"({"g":")" + long_text + R"("})");
         }},
        {"instance hand-off", core::support_dir() / "instance_handoff.json",
         [&](int g) {
             liveness.begin_instance_handoff(daemon::HandoffPhase::Drain, g == 1 ? "old" : long_text);
         }},
        {"access token", core::roaming_data_dir() / "auth_token",
         [&](int g) { auth::save_auth_token(g == 1 ? "old-token" : long_text); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        w.store(1);
        const std::string old = velmora::test::read_text(w.file);
        // Without this check a first store that wrote nothing would compare empty with empty below
        // and pass.
        ASSERT_FALSE(old.empty());
        {
            // The inner scope lifts the limit before anything is compared, so reading back and
            // reporting run under normal conditions. With 16, a single write of 200 bytes puts
            // down 16 and the next one fails: the half-written state an in-place store would leave
            // behind.
            FullDisk full(16);
            w.store(2);
        }
        EXPECT_EQ(velmora::test::read_text(w.file), old);
        // Comparing the whole list, not its size, prints the names of the files left over.
        EXPECT_EQ(leftovers(w.file.parent_path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace velmora::app

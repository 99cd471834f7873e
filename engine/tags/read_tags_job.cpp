/*
 * Finds a job's file in the database, reads its tags on a probe thread under a time limit, and
 * stores the result. A read goes through read_one, or through a read-ahead in which one probe
 * thread works down a list while the worker takes answers by index; both use the same probe_body
 * and end in finish_read, which decides between a record and a failure. ReadAheadRun is the state
 * those two threads share, under its mutex. Writing is separate: finish_read_tags_jobs stages a
 * batch and completes its jobs, while run_read_tags_job does read and write in one call.
 */
#include "engine/tags/read_tags_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "core/engine_event.hpp"
#include "core/json.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/scanner/network_path.hpp"
#include "engine/tags/extract.hpp"
#include "engine/tags/header_facts.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/tag_scan_state.hpp"

namespace velmora::engine::tags {

namespace {

constexpr const char* kTagsTarget = "velmora_local::scanner::tags";
constexpr const char* kScanTarget = "velmora_local::scan";

using Read = std::expected<TagRead, db::LibraryError>;

struct FoundFile {
    std::int64_t id = 0;
    std::filesystem::path path;
    std::int64_t folder_id = 0;
};

// The id wins when both are given, and the path is then ignored. A missing row is reported as an
// error, not as an empty result; with neither id nor path the error is InvalidPath.
db::LibResult<FoundFile> find_file_on(db::Database& conn, std::optional<std::int64_t> file_id,
                                      const std::optional<std::string>& file_path) {
    if (file_id) {
        auto st = conn.prepare_cached("SELECT absolute_path, folder_id FROM files WHERE id = ?1");
        if (!st) return db::sql_fail(st.error());
        if (auto b = st->bind(1, *file_id); !b) return db::sql_fail(b.error());
        auto found = one_row(*st, [](auto& row) { return std::pair{row.req_text(0), row.int64(1)}; });
        if (!found) return db::sql_fail(found.error());
        if (!*found) return db::sql_fail(db::SqliteError{0, db::kNoRowsText});
        auto& [text, folder_id] = **found;
        if (!text) return db::sql_fail(text.error());
        return FoundFile{*file_id, std::filesystem::path(db::to_native_separators(*text)), folder_id};
    }
    if (!file_path) return db::lib_fail({db::LibraryError::InvalidPath{"<missing job file>"}});
    std::string native = db::to_native_separators(*file_path);
    // A row that matches by key is preferred to one that matches by stored path, then the lowest
    // id. With row 5 matching by absolute_path and row 9 by path_key, row 9 is taken.
    auto st = conn.prepare(
        "SELECT id, folder_id FROM files WHERE path_key = ?1 OR (path_key IS NULL AND absolute_path = ?2) "
        "OR absolute_path = ?2 ORDER BY CASE WHEN path_key = ?1 THEN 0 ELSE 1 END, id LIMIT 1");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, db::path_key_for(native)); !b) return db::sql_fail(b.error());
    if (auto b = st->bind(2, native); !b) return db::sql_fail(b.error());
    auto found = one_row(*st, [&](auto& row) {
        // The path returned is the job's own spelling with native separators, not the one stored
        // in the row.
        return FoundFile{row.int64(0), std::filesystem::path(native), row.int64(1)};
    });
    if (!found) return db::sql_fail(found.error());
    if (!*found) return db::sql_fail(db::SqliteError{0, db::kNoRowsText});
    return std::move(**found);
}

// The files of a run that has their ids, found by one statement: one
// statement a file cost the worker more than the rest of its bookkeeping. A
// file without a row or a path is left out, as find_file_on finds none;
// nothing when the statement fails (each is then looked up on its own).
using FoundById = std::unordered_map<std::int64_t, FoundFile>;
// An empty map means that the lookup worked and no file was found; nullopt means that it could not
// be made. start_read_ahead treats the two differently.
std::optional<FoundById> find_files_by_id(db::Database& conn, std::span<const AheadRead> reads) {
    core::Json ids = core::Json::array();
    for (const auto& r : reads)
        if (r.file_id) ids.push_back(*r.file_id);
    FoundById found;
    if (ids.empty()) return found;
    // The ids travel as one JSON array in one parameter, so the statement text, and with it the
    // cached statement, is the same for a run of any length.
    auto st = conn.prepare_cached(
        "SELECT id, absolute_path, folder_id FROM files WHERE id IN (SELECT value FROM json_each(?1))");
    if (!st) return std::nullopt;
    if (auto b = st->bind(1, core::dump_compact(ids)); !b) return std::nullopt;
    auto rows = db::for_each_row(*st, [&](auto& row) {
        auto text = row.req_text(1);
        if (!text) return;
        const std::int64_t id = row.int64(0);
        found.insert_or_assign(
            id, FoundFile{id, std::filesystem::path(db::to_native_separators(*text)), row.int64(2)});
    });
    if (!rows) return std::nullopt;
    return found;
}

// The connection is local to this function, so it is not held during the slow file read that
// follows in read_one.
db::LibResult<FoundFile> find_file(const db::LocalLibrary& lib, std::optional<std::int64_t> file_id,
                                   const std::optional<std::string>& file_path) {
    auto conn = lib.read_conn();
    return find_file_on(*conn, file_id, file_path);
}

}  // namespace

// An id without a row changes nothing and still counts as success, since just a failed statement
// is reported.
db::LibStatus mark_file_error(db::Database& conn, std::int64_t file_id, std::string_view message) {
    auto r =
        conn.execute("UPDATE files SET status = 'error', error_message = ?2, updated_at = ?3 WHERE id = ?1",
                     {file_id, std::string(message), db::now_timestamp_text()});
    if (!r) return db::sql_fail(r.error());
    return {};
}

db::LibStatus stage_tags_and_commit(db::Database& conn, std::int64_t file_id, std::int64_t folder_id,
                                    const StagedTrackTags& tags) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return db::sql_fail(tx.error());
    // Returns before the commit when staging fails, so no partly staged record is committed.
    if (auto s = stage_track_tags(conn, file_id, folder_id, tags); !s) return s;
    if (auto c = tx->commit(); !c) return db::sql_fail(c.error());
    return {};
}

// A given extractor is wrapped to fit TrackReader: it gets neither the picture cap nor the
// prepared file, and its reads carry no picture list. The step after the read then sees "pictures
// not read" rather than "no pictures".
ReadTagsJobs::ReadTagsJobs(const db::LocalLibrary& library, TagScanState& state, scanner::IoHelpers probes,
                           ReadTagsTimings timings, TagExtractor extractor)
    : library_(library),
      state_(state),
      probes_(std::move(probes)),
      timings_(timings),
      reader_(extractor ? TrackReader([extract = std::move(extractor)](
                                          const std::filesystem::path& p, TagWarningSession* w,
                                          std::optional<std::size_t>, const TagReadFile*) {
          auto r = extract(p, w);
          if (!r) return db::LibResult<TagRead>(std::unexpected(r.error()));
          return db::LibResult<TagRead>(TagRead{std::move(*r), std::nullopt});
      })
                        : TrackReader([](const std::filesystem::path& p, TagWarningSession* w,
                                         std::optional<std::size_t> cap, const TagReadFile* prepared) {
                              return read_track(p, w, cap, prepared);
                          })) {}

// Builds the work for the probe thread: check the path, read the tags, then run the caller's step.
// The path, the reader and the step are copied in because a timed-out read can run on after its
// caller has left; the warnings are held by plain pointer, so `state_` has to outlive such reads.
std::function<Read()> ReadTagsJobs::probe_body(const std::filesystem::path& path,
                                               const ParallelReadOptions& options,
                                               std::shared_ptr<std::atomic<bool>> unprepared) const {
    TagWarningSession* warnings = &state_.warnings();
    return [path, warnings, read = reader_, picture_cap = options.picture_cap, after = options.after_read,
            unprepared]() -> Read {
        auto prepared = prepare_tag_read_path(path);
        if (!prepared) {
            // Tells the caller that the file failed the path check rather than the tag read. The
            // step after the read is skipped as well, for it needs the prepared file's status.
            unprepared->store(true);
            return std::unexpected(prepared.error());
        }
        Read r = [&]() -> Read {
            // A throw becomes an ordinary read error here, so the step below still runs and the
            // caller gets an error it can attach to the file.
            try {
                return read(path, warnings, picture_cap, &*prepared);
            } catch (...) {
                std::string text = panic_payload_text(std::current_exception());
                VEVENT_WARN(kTagsTarget, "tag read panicked — file skipped",
                            {{"path", db::display_path(path)}, {"error_type", "panic"}, {"detail", text}});
                return std::unexpected(
                    tag_read_error(path, "tag read panicked: " + text, tag_reader_text_code(text)));
            }
        }();
        // Runs after a failed read too, with no picture list, so a folder cover can still be
        // picked. It comes before the return because the caller looks at the step's results once
        // it has the answer.
        if (after) {
            std::optional<std::vector<EmbeddedPicture>> pictures;
            if (r) pictures = std::move(r->pictures);
            // The pictures now belong to the step. Without a step they stay in the answer and
            // reach the caller in ReadTagsOutcome.
            if (r) r->pictures.reset();
            try {
                after(path, std::move(pictures), prepared->status());
            } catch (...) {
                // A throw in the step is logged and dropped: the tags already read stay valid.
                VEVENT_WARN(kTagsTarget, "step after the tag read panicked",
                            {{"path", db::display_path(path)},
                             {"detail", panic_payload_text(std::current_exception())}});
            }
        }
        return r;
    };
}

// Turns the runner's own error into one about the file. A timeout or a lost worker means the read
// may have begun; any other code means it never did, and `not_started` is set. The flag is never
// cleared here, so callers start it at false.
db::LibraryError ReadTagsJobs::runner_error(const std::filesystem::path& path, core::Error error,
                                            bool& not_started) const {
    if (error.code == scanner::kIoTimedOutCode) {
        // Whole seconds, cut off: a limit of 1500 ms is shown as 1s.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings_.read_timeout).count();
        std::string shown = db::display_path(path);
        VEVENT_WARN(kTagsTarget, "tag read timed out — file skipped",
                    {{"path", shown},
                     {"timeout_secs", std::to_string(secs)},
                     {"network", scanner::has_network_prefix(shown) ? "true" : "false"}});
        return tag_read_error(path, fmt::format("tag read timed out after {}s", secs),
                              scanner::kIoTimedOutCode);
    }
    if (error.code == scanner::kIoWorkerGoneCode) return tag_read_error(path, "tag read worker disconnected");
    not_started = true;
    return tag_read_error(path, std::move(error.message));
}

// Reads one file and waits for it. Failures from the lookup, from a read that never started and
// from the path check leave mark_file false, so the file's row is not blamed; the remaining
// failures are left to finish_read.
std::expected<ReadTagsOutcome, ReadTagsFailure> ReadTagsJobs::read_one(std::optional<std::int64_t> file_id,
                                                                       std::optional<std::string> file_path,
                                                                       const ParallelReadOptions& options) {
    auto found = find_file(library_, file_id, file_path);
    if (!found) return std::unexpected(ReadTagsFailure{file_id, found.error(), false});
    // Started after the database lookup, so the time added below covers the wait for a probe
    // thread and the read, for failed reads too.
    auto started = std::chrono::steady_clock::now();
    // Stuck reads are bounded per library folder: one dead share cannot pile
    // up threads, nor starve the reads of other folders.
    std::string source = "folder:" + std::to_string(found->folder_id);
    bool not_started = false;
    // The path check opens the file, so it runs on the probe thread too; a
    // file that fails it is not marked nor rescued.
    auto unprepared = std::make_shared<std::atomic<bool>>(false);
    auto ran = scanner::run_on_helpers_coded<Read>(
        probes_,
        [body = probe_body(found->path, options, unprepared)] { return scanner::IoResult<Read>(body()); },
        timings_.read_timeout, {.source = source, .abandon = options.abandon});
    // Noted before `ran` is moved from. It tells an error made by the runner from one that the
    // body returned.
    const bool runner_answered = !ran;
    Read answer = ran ? std::move(*ran)
                      : Read(std::unexpected(runner_error(found->path, std::move(ran.error()), not_started)));
    state_.tag_read_time_ns.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count()));
    // A read that never started says nothing about the file: the job fails
    // (and is retried by the runner) without marking or rescuing it.
    if (not_started) return std::unexpected(ReadTagsFailure{found->id, answer.error(), false});
    // The flag counts only when the body itself answered. After a timeout the probe thread may
    // still be in the path check and set the flag later, so a timeout is handled as a timeout
    // whatever the flag says.
    if (!answer && !runner_answered && unprepared->load())
        return std::unexpected(ReadTagsFailure{found->id, answer.error(), false});
    return finish_read(found->id, std::move(found->path), std::move(answer));
}

// The common end of both ways of reading: makes the outcome from the answer, or the failure that
// marks the file. Runs on the calling thread, not on the probe thread.
std::expected<ReadTagsOutcome, ReadTagsFailure> ReadTagsJobs::finish_read(std::int64_t id,
                                                                          std::filesystem::path path,
                                                                          Read answer) {
    std::string shown = db::display_path(path);
    StagedTrackTags record;
    std::optional<std::vector<EmbeddedPicture>> pictures;
    if (answer) {
        record = std::move(answer->tags);
        pictures = std::move(answer->pictures);
    } else {
        std::string err = answer.error().text();
        // A file found to hold no audio frames is not rescued: a WAV with this code fails like any
        // other file.
        const bool no_audio = answer.error().code() == kNoAudioFramesCode;
        if (has_aiff_extension(path) && !no_audio) {
            VEVENT_WARN(kTagsTarget, "AIFF tag read failed — persisting filename-only metadata",
                        {{"path", shown}, {"error", err}, {"error_type", "tag_read"}});
        } else if (has_wav_extension(path) && !no_audio) {
            VEVENT_WARN(kTagsTarget, "WAV tag read failed — persisting filename-only metadata",
                        {{"path", shown}, {"error", err}, {"error_type", "tag_read"}});
            // The job then succeeds with what the file name gives. This covers each other error
            // that gets here, a timeout included.
            record = build_filename_only_tags(path);
        } else {
            // The one failure with mark_file set: here the error is about the file itself.
            return std::unexpected(ReadTagsFailure{id, answer.error(), true});
        }
    }
    // Taken before the path fallbacks, so the folder's snapshot holds the record without values
    // filled in from the path. Swapping the two lines would mix them in.
    state_.record_folder_tag_snapshot(path.string(), record);
    apply_path_fallbacks(record, path);
    return ReadTagsOutcome{id, std::move(path), std::move(record), std::move(pictures)};
}

// Read and write in one call, with its own transaction. It does not touch scan_jobs; completing a
// job row is done in finish_read_tags_jobs.
db::LibStatus ReadTagsJobs::run_read_tags_job(std::optional<std::int64_t> file_id,
                                              std::optional<std::string> file_path) {
    auto outcome = read_one(file_id, std::move(file_path), {});
    if (!outcome) {
        auto& f = outcome.error();
        if (f.mark_file && f.file_id) {
            auto guard = library_.write_conn();
            // If the marking itself fails, that error is returned in place of the read's.
            if (auto m =
                    jobs::mark_tag_read_failure(guard.conn(), *f.file_id, f.error.text(), f.error.code());
                !m)
                return m;
        }
        return std::unexpected(f.error);
    }
    std::int64_t folder_id = 0;
    {
        // The outcome carries no folder id, so it is looked up again. The block ends the use of
        // the read connection before the write connection is taken.
        auto conn = library_.read_conn();
        auto v = conn->query_int("SELECT folder_id FROM files WHERE id = ?1", {outcome->file_id});
        if (!v) return db::sql_fail(v.error());
        folder_id = *v;
    }
    {
        // The write connection is given up at the end of this block, before the scan skip is
        // resolved, since that call is handed the library and not this connection.
        auto guard = library_.write_conn();
        if (auto s = stage_tags_and_commit(guard.conn(), outcome->file_id, folder_id, outcome->record); !s)
            return s;
    }
    (void)db::resolve_scan_skip_for_path(library_, db::display_path(outcome->path));
    // Reached even when the scan skip could not be resolved: the tags are committed by then, so
    // that result is ignored.
    return {};
}

// Sets neither an abandon flag nor a step after the read, so pictures read under `picture_cap`
// come back in the outcome.
std::expected<ReadTagsOutcome, ReadTagsFailure> ReadTagsJobs::run_read_tags_job_parallel(
    std::optional<std::int64_t> file_id, std::optional<std::string> file_path,
    std::optional<std::size_t> picture_cap) {
    return read_one(file_id, std::move(file_path), ParallelReadOptions{.picture_cap = picture_cap});
}

std::expected<ReadTagsOutcome, ReadTagsFailure> ReadTagsJobs::run_read_tags_job_parallel(
    std::optional<std::int64_t> file_id, std::optional<std::string> file_path,
    const ParallelReadOptions& options) {
    return read_one(file_id, std::move(file_path), options);
}

// The run's files in order and what their reads answered; shared by the
// worker that takes the answers and the probe thread that reads.
struct ReadAheadRun {
    using Clock = std::chrono::steady_clock;
    // One file of the run, at the same index as its AheadRead. `id`, `path` and `body` are filled
    // in before the probe thread starts; the fields that report progress change under the run's
    // mutex.
    struct Entry {
        std::int64_t id = 0;
        std::filesystem::path path;
        // None: not read ahead (not found, or of another folder).
        std::function<Read()> body;
        // Shared with the body, which sets it from the probe thread.
        std::shared_ptr<std::atomic<bool>> unprepared = std::make_shared<std::atomic<bool>>(false);
        std::optional<Read> answer;
        bool started = false;
        // The body threw: no answer will come.
        bool lost = false;
        Clock::time_point started_at;
    };
    // Held for bookkeeping and never during a file read, so the worker can take finished answers
    // while the next file is being read.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Entry> entries;
    // No further read starts.
    bool stop = false;
    // The probe thread has left the run.
    bool over = false;
    // The worker sleeps on `cv` until this read is answered: only then is a
    // finished read worth a wake-up. It asks for a few reads past the one it
    // needs, so that it wakes once for several of them rather than for each;
    // its slices of the wait still see the one it needs within a slice.
    bool waiting = false;
    // Index of the entry whose answer wakes the worker; it means something only while `waiting` is
    // true.
    std::size_t wake_at = 0;
    // The read in progress, if any.
    std::optional<std::size_t> reading;

    // The probe thread's loop: reads the entries in order until the end or until `stop`, and
    // leaves each answer in its entry.
    void read_all() {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Set before the run starts and never changed: called outside the lock.
            const std::function<Read()>& body = entries[i].body;
            {
                std::lock_guard lk(m);
                // Checked under the same lock that sets `started`. Once `stop` is set, an entry
                // that has not started never will, and take_read_ahead relies on that.
                if (stop) break;
                if (!body) continue;
                entries[i].started = true;
                entries[i].started_at = Clock::now();
                reading = i;
            }
            // Empty means that the body threw. A read that failed in the ordinary way is a present
            // value holding an error.
            std::optional<Read> r;
            try {
                r.emplace(body());
            } catch (...) {
                // Taken by the worker as not read: it reads the file itself.
                VEVENT_DEBUG(kTagsTarget, "[tags] tag read threw; taken as not read");
            }
            std::lock_guard lk(m);
            reading.reset();
            entries[i].lost = !r;
            entries[i].answer = std::move(r);
            // Uses >= because the entry at `wake_at` may have no body and be passed over; a later
            // one then does the waking, or else the notification at the end.
            if (waiting && i >= wake_at) cv.notify_all();
        }
        std::lock_guard lk(m);
        over = true;
        // Sent without looking at `waiting`, so a worker waiting for an entry that got no answer
        // learns that none will come.
        cv.notify_all();
    }
};

// Looks the files up, gives a body to those that can be read together and hands the run to one
// probe thread. Entries without a body keep their place, so an index means the same job
// everywhere. Returns null when no file was found or the runner refuses, and the caller then reads
// file by file.
std::shared_ptr<ReadAheadRun> ReadTagsJobs::start_read_ahead(const std::vector<AheadRead>& reads) {
    auto run = std::make_shared<ReadAheadRun>();
    run->entries.resize(reads.size());
    std::optional<std::int64_t> folder;
    {
        auto conn = library_.read_conn();
        const auto by_id = find_files_by_id(*conn, reads);
        for (std::size_t i = 0; i < reads.size(); ++i) {
            if (!reads[i].file_id && !reads[i].file_path) continue;
            std::optional<FoundFile> found;
            // When the joint lookup worked, an id missing from it is not asked for again. Single
            // lookups serve the jobs that have just a path, or all of them when the joint lookup
            // failed.
            if (by_id && reads[i].file_id) {
                // Copied, not moved: two jobs of the run may name the same file.
                if (auto it = by_id->find(*reads[i].file_id); it != by_id->end()) found = it->second;
            } else if (auto one = find_file_on(*conn, reads[i].file_id, reads[i].file_path)) {
                found = std::move(*one);
            }
            // Left to the one-by-one read, which reports what went wrong.
            if (!found) continue;
            // One probe thread reads for one source: another folder's files
            // are read on their own.
            if (!folder) folder = found->folder_id;
            if (found->folder_id != *folder) continue;
            auto& e = run->entries[i];
            e.id = found->id;
            e.body = probe_body(found->path, reads[i].options, e.unprepared);
            e.path = std::move(found->path);
        }
    }
    if (!folder) return nullptr;
    // From here on the probe thread uses the run, so the entries must be complete and the vector
    // must not change size. The closure keeps the run alive by itself.
    auto refused = probes_.submit_for("folder:" + std::to_string(*folder), [run] { run->read_all(); });
    if (refused) return nullptr;
    return run;
}

// A read in progress is not interrupted; the probe thread sees the flag before the next file. No
// notification is sent, as a waiting worker looks again at the end of its slice.
void ReadTagsJobs::stop_read_ahead(ReadAheadRun& run) {
    std::lock_guard lk(run.m);
    run.stop = true;
}

// Waits for one entry's answer. Nothing returned means "not read here, read it yourself"; a value
// is the final word on the file, good or bad. The caller must keep the run alive, and takes each
// index once, since the answer and the path are moved out.
std::optional<std::expected<ReadTagsOutcome, ReadTagsFailure>> ReadTagsJobs::take_read_ahead(
    ReadAheadRun& run, std::size_t index, const std::atomic<bool>* abandon) {
    using Clock = ReadAheadRun::Clock;
    // Looked at between slices of the wait.
    constexpr auto kAbandonSlice = std::chrono::milliseconds(50);
    // Reads answered per wake-up of a waiting worker.
    constexpr std::size_t kWakeBatch = 8;
    if (index >= run.entries.size()) return std::nullopt;
    const auto asked = Clock::now();
    std::unique_lock lk(run.m);
    auto& e = run.entries[index];
    if (!e.body) return std::nullopt;
    std::optional<Read> answer;
    bool not_started = false;
    bool runner_answered = false;
    // Ends the wait with an error in the runner's manner and stops the run: either its thread is
    // stuck in this read, or the worker is leaving.
    auto runner_says = [&](core::Error error) {
        run.stop = true;
        runner_answered = true;
        answer.emplace(std::unexpected(runner_error(e.path, std::move(error), not_started)));
    };
    while (!answer) {
        // Looked at before the stop and abandon checks, so an answer already there is used even
        // when the run is ending.
        if (e.answer) {
            answer = std::move(*e.answer);
            e.answer.reset();
            break;
        }
        // Three ways in which no answer can come: the body threw, the probe thread has left, or
        // the run was stopped before this file was started.
        if (e.lost || run.over || (run.stop && !e.started)) return std::nullopt;
        if (abandon && abandon->load()) {
            runner_says(core::Error(scanner::kIoWorkerDisconnected, scanner::kIoWorkerGoneCode));
            break;
        }
        // A read's limit counts from its own start; until this one starts,
        // the limit of the one in progress holds (or, before any, this wait's).
        const auto now = Clock::now();
        // With a limit of 30 s, a file started at 0 s and the worker asking for the next one at 20
        // s, the deadline is 30 s, not 50 s. If that next file starts at 25 s, its own deadline
        // becomes 55 s.
        const auto from = e.started     ? e.started_at
                          : run.reading ? run.entries[*run.reading].started_at
                                        : asked;
        const auto deadline = from + timings_.read_timeout;
        if (now >= deadline) {
            // A timeout is charged to this file only if its own read had begun; a file stuck
            // behind another is not blamed for it.
            if (e.started) {
                runner_says(
                    core::Error(scanner::timed_out_text(timings_.read_timeout), scanner::kIoTimedOutCode));
                break;
            }
            // Stuck before this file: it is read on a thread of its own.
            run.stop = true;
            return std::nullopt;
        }
        run.waiting = true;
        // Waiting for index 3 of 20 entries asks to be woken at index 10, and index 15 gives 19,
        // the last one. If entry 3 is answered long before entry 10, the slice below ends the wait
        // within about 50 ms.
        run.wake_at = std::min(index + kWakeBatch - 1, run.entries.size() - 1);
        run.cv.wait_until(lk, std::min(deadline, now + kAbandonSlice));
        // Cleared under the lock, so the probe thread does not notify while nobody waits.
        run.waiting = false;
    }
    const std::int64_t id = e.id;
    // Taken once: the entry's path is not looked at again.
    std::filesystem::path path = std::move(e.path);
    const bool unprepared = e.unprepared->load();
    // What is needed from the entry has been copied or moved out, so the probe thread can store
    // further answers while finish_read works.
    lk.unlock();
    // Counts the time the worker waited here, not how long the read took: a file that was ready
    // before it was asked for adds almost nothing.
    state_.tag_read_time_ns.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked).count()));
    // The same rule as in read_one: a file that failed the path check is neither marked nor
    // rescued, but a runner's error goes on to finish_read.
    if (!*answer && !runner_answered && unprepared)
        return std::unexpected(ReadTagsFailure{id, answer->error(), false});
    return finish_read(id, std::move(path), std::move(*answer));
}

// Opens no transaction: the caller's has to cover the whole batch, because an error returns at
// once with the earlier statements already executed.
db::LibStatus ReadTagsJobs::finish_read_tags_jobs(db::Database& conn, std::span<const FinishedRead> reads) {
    if (reads.empty()) return {};
    std::vector<EncodedStagedTags> staged;
    std::vector<std::string> paths;
    core::Json jobs = core::Json::array();
    std::vector<std::int64_t> folders;
    staged.reserve(reads.size());
    paths.reserve(reads.size());
    for (const auto& r : reads) {
        staged.push_back({r.outcome->file_id, r.folder_id, r.staged_json});
        paths.push_back(db::display_path(r.outcome->path));
        jobs.push_back(r.job_id);
        // Keeps each folder once, so the check below runs once per folder and not once per job.
        if (std::find(folders.begin(), folders.end(), r.folder_id) == folders.end())
            folders.push_back(r.folder_id);
    }
    if (auto s = stage_encoded_track_tags(conn, staged); !s) return s;
    if (auto s = db::resolve_scan_skips_for_paths(conn, paths); !s) return s;
    // Must come before the check for pending jobs: this batch's own rows would otherwise still be
    // seen as 'pending' or 'running', and the last batch of a folder would never see zero.
    auto done = conn.execute(
        "UPDATE scan_jobs SET status = 'complete', updated_at = ?2 WHERE id IN (SELECT value FROM "
        "json_each(?1))",
        {core::dump_compact(jobs), db::now_timestamp_text()});
    if (!done) return db::sql_fail(done.error());
    // Only whether one is left matters: counting them all made every
    // finished job pay for the folder's whole queue.
    for (const std::int64_t folder_id : folders) {
        // Jobs without a file id do not hold a folder back. With three jobs left and two in this
        // batch the answer is 1; once the third is completed it is 0.
        auto pending = conn.query_int(
            "SELECT EXISTS (SELECT 1 FROM scan_jobs WHERE folder_id = ?1 AND job_type = 'read_tags' "
            "AND status IN ('pending', 'running') AND file_id IS NOT NULL)",
            {folder_id});
        if (!pending) return db::sql_fail(pending.error());
        // Reaching zero is only logged here; no tags are materialised in this call.
        if (*pending == 0)
            VEVENT_INFO(
                kScanTarget,
                "folder materialize gate: pending read_tags reached zero — deferring to chunked sweep",
                {{"folder_id", std::to_string(folder_id)}});
    }
    return {};
}

}  // namespace velmora::engine::tags

/*
 * Records a panic in two logs, one of JSON lines and one of plain text. install_panic_hook fills
 * the globals (paths, descriptors, module table, UTC offset) before it registers the signal and
 * terminate handlers, which read them. A fatal signal, std::terminate and record_panic then share
 * one path: claim_writer, thread_label and render_backtrace into static arrays, write_records,
 * release_writer. The g_writing flag keeps two threads from filling those arrays at once.
 * Afterwards a signal goes on to the earlier handler, std::terminate ends in _exit, and
 * record_panic returns to its caller.
 */
#include "core/panic_hook.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/paths.hpp"
#include "core/text_log.hpp"

namespace velmora::core {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
// How long a second panicking thread waits for the first one's records.
constexpr int kConcurrentPanicWaitMs = 5000;

// ---- prepared at installation, read by the hook without locks ----
std::atomic<bool> g_installed{false};
std::atomic<bool> g_writing{false};
// Zero while nobody writes. It lets a thread that panics again in the middle of its own record
// recognise itself, so that it does not wait for itself.
std::atomic<long> g_writer_tid{0};
char g_text_path[PATH_MAX];
char g_diag_path[PATH_MAX];
int g_text_fd = -1;  // fall-backs when open() fails (descriptor exhaustion)
int g_diag_fd = -1;
// Room for 15 name bytes, the newline that /proc adds and a terminator.
char g_main_comm[17];
long g_utc_offset_s = 0;
struct sigaction g_prev_actions[NSIG];

// The address range [begin, end) of one loaded object. The bias is what the loader added to the
// file's own addresses, so an address minus bias can be looked up in the file on disk.
struct Module {
    std::uintptr_t bias = 0, begin = 0, end = 0;
    char name[128] = {};
};
// Filled once at installation and only read afterwards, so a frame in a library loaded later gets
// no module name.
Module g_modules[128];
int g_module_count = 0;

// ---- scratch space, used only by the one thread that holds g_writing ----
char g_payload[4096];
char g_location[PATH_MAX + 48];
char g_thread[160];
char g_backtrace[16384];
// Holds one record at a time: write_records reuses it for each, so a record has to be appended to
// its file before the next one is begun.
char g_line[65536];

// The full name given through set_thread_name: the kernel keeps 15 bytes.
// A plain array, so the signal handler can read it.
thread_local char t_full_name[128];

// A thread's own stack for the fatal-signal handler: a stack overflow leaves
// no room on the thread's stack to run it.
constexpr std::size_t kAltStackBytes = 1 << 16;

long current_tid() noexcept {
    return static_cast<long>(::syscall(SYS_gettid));
}

// Append-only text buffer over a fixed array.
struct Buf {
    char* data;
    std::size_t cap;
    std::size_t len = 0;
    void put(char c) noexcept {
        // The last byte is held back for the terminator of c_str(). Text that does not fit is
        // dropped without an error.
        if (len + 1 < cap) data[len++] = c;
    }
    void put(std::string_view s) noexcept {
        for (char c : s) put(c);
    }
    // Digits come out lowest first and are then emitted backwards; the zero padding is added in
    // between so that it lands in front. With base 10 and width 3, 7 becomes "007". The 24 places
    // suffice for bases 10 and 16, as the largest 64-bit value has 20 decimal digits.
    void num(std::uint64_t v, int base = 10, int width = 0) noexcept {
        char tmp[24];
        int n = 0;
        // A do-while, so that 0 still yields one digit.
        do {
            tmp[n++] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
            v /= static_cast<unsigned>(base);
        } while (v && n < 24);
        while (n < width && n < 24) tmp[n++] = '0';
        while (n) put(tmp[--n]);
    }
    // Control bytes as "\xNN", as the text log writes them: the record
    // stays one line whatever the payload holds.
    void escaped(std::string_view s) noexcept {
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. A newline becomes
        // \x0a.
        for (char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u != 0x7F) {
                put(c);
                continue;
            }
            put("\\x");
            num(u, 16, 2);
        }
    }
    std::string_view view() const noexcept { return {data, len}; }
    const char* c_str() noexcept {
        data[len < cap ? len : cap - 1] = '\0';
        return data;
    }
};

// Length of a valid UTF-8 sequence at s[i], 0 when invalid.
std::size_t utf8_len(std::string_view s, std::size_t i) noexcept {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xE2 >> 4 is 14, so three bytes. A continuation
    // byte in lead position matches no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
    // from reading past it.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    return n;
}

// Emits a quoted JSON string by hand into the fixed buffer.
void json_string(Buf& b, std::string_view s) noexcept {
    b.put('"');
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_len(s, i);
            if (n == 0) {
                // One bad byte is replaced and skipped alone, so decoding picks up again at the
                // very next byte.
                b.put("\\ufffd");
                ++i;
            } else {
                b.put(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                b.put("\\\"");
                break;
            case '\\':
                b.put("\\\\");
                break;
            case '\n':
                b.put("\\n");
                break;
            case '\r':
                b.put("\\r");
                break;
            case '\t':
                b.put("\\t");
                break;
            case '\b':
                b.put("\\b");
                break;
            case '\f':
                b.put("\\f");
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    b.put("\\u00");
                    b.num(c, 16, 2);
                } else {
                    b.put(static_cast<char>(c));
                }
        }
        ++i;
    }
    b.put('"');
}

// Local time "YYYY-MM-DDThh:mm:ss.mmm+hh:mm" from the offset cached at
// installation (localtime_r is not safe in a signal handler).
void put_timestamp(Buf& b) noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The offset is added first, so the date arithmetic below yields local time directly.
    long long secs = static_cast<long long>(ts.tv_sec) + g_utc_offset_s;
    // Division rounds down, not towards zero, so rem stays within 0 to 86399. For secs = -1 the
    // day is -1 and rem is 86399, which is 23:59:59 of the day before.
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rem = secs - days * 86400;
    // Civil date from days since 1970-01-01.
    long long z = days + 719468;
    // Years are counted from 1 March so that the leap day falls at the end. For day 0, z is
    // 719468, era 4, doe 135080, yoe 369, y 1969, doy 306 and mp 10, which gives d = 1 and m = 1.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they move one up: 1969
    // becomes 1970 in the example above.
    if (m <= 2) ++y;
    b.num(static_cast<std::uint64_t>(y), 10, 4);
    b.put('-');
    b.num(static_cast<std::uint64_t>(m), 10, 2);
    b.put('-');
    b.num(static_cast<std::uint64_t>(d), 10, 2);
    b.put('T');
    b.num(static_cast<std::uint64_t>(rem / 3600), 10, 2);
    b.put(':');
    b.num(static_cast<std::uint64_t>((rem % 3600) / 60), 10, 2);
    b.put(':');
    b.num(static_cast<std::uint64_t>(rem % 60), 10, 2);
    b.put('.');
    b.num(static_cast<std::uint64_t>(ts.tv_nsec / 1'000'000), 10, 3);
    long off = g_utc_offset_s;
    b.put(off < 0 ? '-' : '+');
    // The sign is already out, so the magnitude is split: -12600 seconds prints as -03:30.
    if (off < 0) off = -off;
    b.num(static_cast<std::uint64_t>(off / 3600), 10, 2);
    b.put(':');
    b.num(static_cast<std::uint64_t>((off % 3600) / 60), 10, 2);
}

// Reopens the file by path for each record, which creates it again if it was removed. The
// descriptor kept since installation serves only when that open fails; with neither, the record is
// dropped silently.
void append_to(const char* path, int fallback_fd, std::string_view bytes) noexcept {
    int fd = path[0] ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    bool own = fd >= 0;
    if (!own) fd = fallback_fd;
    if (fd < 0) return;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A write may take only part of the data; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The fall-back descriptor stays open, as later records may need it.
    if (own) ::close(fd);
}

void thread_label(Buf& b) noexcept {
    long tid = current_tid();
    // On Linux the first thread's id equals the process id.
    if (tid == static_cast<long>(::getpid())) {
        b.put("main");
        return;
    }
    // Preferred over the kernel's name, which may be cut short.
    if (t_full_name[0]) {
        b.put(t_full_name);
        return;
    }
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    // An unnamed thread carries the process's name.
    if (name[0] && std::strcmp(name, g_main_comm) != 0) {
        b.put(name);
        return;
    }
    b.put("thread-ThreadId(");
    b.num(static_cast<std::uint64_t>(tid));
    b.put(')');
}

// One frame per line: "#<n> 0x<addr> <module>+0x<offset>" (plus the symbol
// when not inside a signal handler).
void render_backtrace(Buf& b, bool with_symbols) noexcept {
    void* frames[kMaxFrames];
    // The frames of the hook itself are included, so the place of the panic is not frame 0.
    int n = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < n; ++i) {
        auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (i) b.put('\n');
        b.put('#');
        b.num(static_cast<std::uint64_t>(i));
        b.put(" 0x");
        b.num(addr, 16);
        for (int m = 0; m < g_module_count; ++m) {
            if (addr >= g_modules[m].begin && addr < g_modules[m].end) {
                b.put(' ');
                b.put(g_modules[m].name);
                b.put("+0x");
                // With bias 0x7f0000000000, address 0x7f0000001234 is shown as +0x1234, a value
                // that stays the same from run to run although load addresses change.
                b.num(addr - g_modules[m].bias, 16);
                break;
            }
        }
        // Name lookup and demangling may take locks or allocate, which a signal handler must not
        // do, so the signal path passes false and leaves only offsets.
        if (with_symbols) {
            Dl_info info{};
            if (::dladdr(frames[i], &info) && info.dli_sname) {
                int status = 0;
                char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
                b.put(" (");
                b.put(status == 0 && demangled ? demangled : info.dli_sname);
                b.put(')');
                // put() has copied the text by now. When demangling failed the pointer is null,
                // which free accepts.
                std::free(demangled);
            }
        }
    }
}

// Writes the panic event, the PANIC line and the exit record.
// Without an exit reason only the panic event and the PANIC line are
// written (a panic that a worker body caught; the process goes on).
void write_records(const char* text_path, const char* diag_path, std::string_view payload,
                   const char* location, std::string_view thread, std::string_view backtrace,
                   std::string_view exit_reason, std::string_view exit_detail) noexcept {
    // 1. the panic event, keys in byte order
    Buf j{g_line, sizeof g_line};
    j.put("{\"cat\":\"system\",\"data\":{\"backtrace\":");
    json_string(j, backtrace);
    j.put(",\"location\":");
    if (location)
        json_string(j, location);
    else
        j.put("null");
    j.put(",\"payload\":");
    json_string(j, payload);
    j.put(",\"thread\":");
    json_string(j, thread);
    j.put("},\"level\":\"error\",\"msg\":\"panic\",\"ts\":\"");
    put_timestamp(j);
    j.put("\"}\n");
    // This has to come before the text record, which starts over in the same array.
    append_to(diag_path, g_diag_fd, j.view());

    // 2. the text-log line, backtrace flattened
    Buf t{g_line, sizeof g_line};
    t.put(process_tag_cstr());
    t.put(" PANIC payload=");
    t.escaped(payload);
    t.put(" location=");
    t.escaped(location ? std::string_view(location) : std::string_view("unknown"));
    t.put(" thread=");
    t.escaped(thread);
    t.put(" backtrace=");
    // The bound is <= so that the last frame, which has no newline after it, is still handled. For
    // "a\nb" the passes start at 0 and 2 and give "a | b"; at then becomes 4 and the loop ends. An
    // empty backtrace makes one pass and adds nothing.
    for (std::size_t at = 0; at <= backtrace.size();) {
        const auto nl = std::min(backtrace.find('\n', at), backtrace.size());
        if (at) t.put(" | ");
        t.escaped(backtrace.substr(at, nl - at));
        at = nl + 1;
    }
    t.put('\n');
    if (exit_reason.empty()) {
        append_to(text_path, g_text_fd, t.view());
        return;
    }
    // 3. the exit record, in the same write so it cannot be separated
    t.put(process_tag_cstr());
    t.put(" [exit] reason=");
    t.put(exit_reason);
    t.put(" detail=");
    t.escaped(exit_detail);
    t.put('\n');
    append_to(text_path, g_text_fd, t.view());

    Buf e{g_line, sizeof g_line};
    e.put("{\"cat\":\"system\",\"data\":{\"detail\":");
    json_string(e, exit_detail);
    e.put(",\"event\":\"process_exit\",\"reason\":");
    json_string(e, exit_reason);
    e.put("},\"level\":\"error\",\"msg\":");
    {
        // The message needs an array of its own because g_line already holds the half-built
        // record. It is joined as plain text first and then escaped once as a whole.
        char tmp[1024];
        Buf m{tmp, sizeof tmp};
        m.put("[exit] reason=");
        m.put(exit_reason);
        m.put(" detail=");
        m.put(exit_detail);
        json_string(e, m.view());
    }
    e.put(",\"ts\":\"");
    put_timestamp(e);
    e.put("\"}\n");
    append_to(diag_path, g_diag_fd, e.view());
}

void sleep_ms(int ms) noexcept {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
    // nanosleep writes the remaining time back into ts, so an interrupted sleep goes on with the
    // rest rather than starting again.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Claims the writing flag. When another thread holds it, waits (bounded)
// for its records; false means "write nothing, go to the previous handler".
bool claim_writer() noexcept {
    long tid = current_tid();
    if (!g_writing.exchange(true)) {
        g_writer_tid.store(tid);
        return true;
    }
    // A different id means another thread is writing: it gets up to 500 naps of 10 ms, because
    // this thread may be about to end the process. The same id means a second failure inside the
    // hook, for example SIGBUS while a SIGSEGV is being recorded, and that returns at once.
    if (g_writer_tid.load() != tid) {
        for (int waited = 0; waited < kConcurrentPanicWaitMs && g_writing.load(); waited += 10) sleep_ms(10);
    }
    return false;
}

void release_writer() noexcept {
    // The id is cleared before the flag. The other way round, a new writer could claim the flag,
    // store its id and then have it overwritten with 0.
    g_writer_tid.store(0);
    g_writing.store(false);
}

const char* signal_name(int sig) noexcept {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
    }
    return "signal";
}

// Hands the signal to the handler that was there before installation, if there was a real one. If
// that handler returns, or there was none, the default action is restored and the signal raised
// again. The signal is blocked while its handler runs, so the raised one takes effect when
// on_fatal_signal returns. A signal that was ignored before ends the process too.
void chain_signal(int sig, siginfo_t* info, void* ctx) noexcept {
    const struct sigaction& prev = g_prev_actions[sig];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, ctx);
    } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
    }
    // Die of the signal (core dump, status seen by the parent).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* ctx) {
    // Kept because the file calls below change errno, and the earlier handler should find the
    // value from the moment of the signal.
    int saved_errno = errno;
    if (claim_writer()) {
        Buf p{g_payload, sizeof g_payload};
        p.put("fatal signal ");
        p.put(signal_name(sig));
        // An abort has no faulting address, so si_addr is read only for the other signals.
        if (sig != SIGABRT && info) {
            p.put(" at address 0x");
            p.num(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
        }
        Buf th{g_thread, sizeof g_thread};
        thread_label(th);
        Buf bt{g_backtrace, sizeof g_backtrace};
        render_backtrace(bt, false);
        // A signal has no source location, so the diagnostic log gets null and the text log
        // "unknown".
        write_records(g_text_path, g_diag_path, p.view(), nullptr, th.view(), bt.view(), "fatal_signal",
                      signal_name(sig));
        // Released before chaining, as chain_signal may not come back and a waiting thread can
        // then go on.
        release_writer();
    }
    errno = saved_errno;
    chain_signal(sig, info, ctx);
}

// Payload text, location and exception type of a caught panic.
struct Described {
    // Stays in place when the exception is of a type that describe_panic has no text for.
    std::string payload = "Box<Any>";
    const char* location = nullptr;  // points into g_location
    // Empty when no exception is being handled; on_terminate then prints its shorter report.
    std::string type_name;
};

// Finds out what an exception_ptr holds by throwing it again, since only catch clauses can tell
// the types apart.
Described describe_panic(std::exception_ptr ep) {
    Described d;
    if (!ep) return d;
    // Answers only while an exception is being handled on this thread, so the name is taken here,
    // before the rethrow below.
    if (auto* t = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* dm = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
        d.type_name = status == 0 && dm ? dm : t->name();
        std::free(dm);
    }
    try {
        std::rethrow_exception(ep);
    } catch (const Panic& p) {
        d.payload = p.what();
        // Built as file:line:column in the static array, so the pointer in the result stays valid
        // after this function returns, until the next Panic is described. Panic is caught ahead of
        // std::exception, its base, or the location would be lost.
        Buf l{g_location, sizeof g_location};
        l.put(detail::short_source_path(p.where().file_name()));
        l.put(':');
        l.num(p.where().line());
        l.put(':');
        l.num(p.where().column());
        d.location = l.c_str();
    } catch (const std::exception& e) {
        d.payload = e.what();
    } catch (const char* s) {
        d.payload = s ? s : "";
    } catch (const std::string& s) {
        d.payload = s;
    } catch (...) {
        // A payload of another type is described without a text.
    }
    return d;
}

// Ends with _exit rather than abort, so SIGABRT does not come in and write a second record, and no
// static destructors run. A thread that fails to claim the writer skips the records but exits with
// the same code.
[[noreturn]] void on_terminate() noexcept {
    if (claim_writer()) {
        Described d;
        if (auto ep = std::current_exception())
            d = describe_panic(ep);
        else
            d.payload = "terminate called without an active exception";
        Buf th{g_thread, sizeof g_thread};
        thread_label(th);
        Buf bt{g_backtrace, sizeof g_backtrace};
        render_backtrace(bt, true);
        write_records(g_text_path, g_diag_path, d.payload, d.location, th.view(), bt.view(), "panic",
                      fmt::format("exit_code={}", kPanicExitCode));
        release_writer();
        // What the standard handler would have printed.
        std::string report =
            d.type_name.empty()
                ? fmt::format("terminate called: {}\n", d.payload)
                : fmt::format("terminate called after throwing an instance of '{}'\n  what():  {}\n",
                              d.type_name, d.payload);
        (void)!::write(STDERR_FILENO, report.data(), report.size());
    }
    ::_exit(kPanicExitCode);
}

// Called by dl_iterate_phdr once per loaded object; a non-zero return stops the walk, which
// happens when the table is full.
int collect_module(dl_phdr_info* info, std::size_t, void*) {
    if (g_module_count >= static_cast<int>(std::size(g_modules))) return 1;
    Module& m = g_modules[g_module_count];
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // The range spans from the lowest to the highest loadable segment. Segments at 0x0 and
        // 0x3000, the second 0x500 long, loaded at 0x400000, give begin 0x400000 and end 0x403500.
        lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
        hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    // Nothing loadable was found: the slot is not counted and the next object reuses it.
    if (hi == 0) return 0;
    m.bias = info->dlpi_addr;
    m.begin = lo;
    m.end = hi;
    // The loader reports the main program with an empty name, so its own path stands in.
    std::string name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : current_exe().string();
    auto slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // One byte less than the array, so the zero it was initialised with remains as terminator.
    std::strncpy(m.name, base.c_str(), sizeof m.name - 1);
    ++g_module_count;
    return 0;
}

// A failure to make the folder is not reported here; it shows as -1 from open, which append_to
// understands as no descriptor.
int open_fallback(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

void panic(const std::string& message, std::source_location where) {
    throw Panic(message, where);
}

void record_panic(std::string_view payload, std::optional<std::string_view> location) noexcept {
    try {
        if (!claim_writer()) return;
        // Before installation the paths are found now; the hook keeps them.
        std::string text_path = g_text_path[0] ? g_text_path : current_text_log_path().string();
        std::string diag_path = g_diag_path[0] ? g_diag_path : diagnostic_log_path().string();
        // Installation has already made these folders. Without it they may be missing, and
        // append_to creates only files.
        if (!g_installed.load()) {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(text_path).parent_path(), ec);
            std::filesystem::create_directories(std::filesystem::path(diag_path).parent_path(), ec);
        }
        // A string_view need not end in a zero byte, and write_records takes the location as a C
        // string.
        std::string where = location ? std::string(*location) : std::string();
        Buf th{g_thread, sizeof g_thread};
        thread_label(th);
        Buf bt{g_backtrace, sizeof g_backtrace};
        render_backtrace(bt, true);
        write_records(text_path.c_str(), diag_path.c_str(), payload, location ? where.c_str() : nullptr,
                      th.view(), bt.view(), {}, {});
        // What the standard handler prints; the thread then goes on.
        std::string report = fmt::format("thread '{}' panicked at {}:\n{}\n", th.view(),
                                         location ? where : std::string("unknown"), payload);
        // The report was formatted first because th points into g_thread, which the next writer
        // may overwrite. Writing to stderr uses only the local string and so needs no claim.
        release_writer();
        (void)!::write(STDERR_FILENO, report.data(), report.size());
    } catch (...) {
        // Inside the panic hook: nothing is left to log with; the writer is freed for the next panic.
        release_writer();
    }
}

void record_caught_panic(std::exception_ptr ep) noexcept {
    try {
        Described d = describe_panic(ep);
        std::optional<std::string> location;
        if (d.location) location = d.location;
        record_panic(d.payload, location);
    } catch (...) {
        // Already ending on a panic: recording it is best effort.
    }
}

void note_thread_name(std::string_view name) noexcept {
    // Names over 127 bytes are cut, leaving room for the terminator.
    std::size_t n = std::min(name.size(), sizeof t_full_name - 1);
    std::memcpy(t_full_name, name.data(), n);
    t_full_name[n] = '\0';
}

AltSignalStack::AltSignalStack() noexcept : memory_(new (std::nothrow) char[kAltStackBytes]) {
    if (!memory_) return;
    stack_t ss{};
    ss.ss_sp = memory_.get();
    ss.ss_size = kAltStackBytes;
    // On failure the memory is dropped, so that a null memory_ tells the destructor there is
    // nothing to disable.
    if (::sigaltstack(&ss, nullptr) != 0) memory_.reset();
}

// Must run on the thread that built the object, as the alternate stack belongs to a thread. The
// stack is disabled in the body, before memory_ is freed, so the kernel no longer points at it by
// then.
AltSignalStack::~AltSignalStack() {
    if (!memory_) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
}

void install_panic_hook() noexcept {
    if (g_installed.exchange(true)) return;
    try {
        auto text = current_text_log_path();
        auto diag = diagnostic_log_path();
        // The arrays start zeroed and the last byte is never written, so a path that is too long
        // is cut but still terminated.
        std::strncpy(g_text_path, text.c_str(), sizeof g_text_path - 1);
        std::strncpy(g_diag_path, diag.c_str(), sizeof g_diag_path - 1);
        g_text_fd = open_fallback(text);
        g_diag_fd = open_fallback(diag);

        if (int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
            ssize_t n = ::read(fd, g_main_comm, sizeof g_main_comm - 1);
            ::close(fd);
            // Without its newline the name can match what prctl reports in thread_label.
            if (n > 0 && g_main_comm[n - 1] == '\n') g_main_comm[n - 1] = '\0';
        }
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        // Read once, so timestamps keep this offset even if daylight saving changes while the
        // process runs.
        g_utc_offset_s = tm.tm_gmtoff;
        ::dl_iterate_phdr(collect_module, nullptr);
        // The first backtrace() loads the unwinder; do it now, not in a handler.
        void* warm[2];
        (void)::backtrace(warm, 2);

        // A handler for stack overflows needs a stack of its own; the
        // installing thread keeps this one for the life of the process.
        // Threads the runtime starts make their own (AltSignalStack).
        static char alt_stack[kAltStackBytes];
        stack_t ss{};
        ss.ss_sp = alt_stack;
        ss.ss_size = sizeof alt_stack;
        ::sigaltstack(&ss, nullptr);

        // The handlers come after all the preparation above, so a signal that reaches
        // on_fatal_signal finds the paths, offset and module table ready. Each earlier action is
        // saved for chain_signal.
        for (int sig : kFatalSignals) {
            struct sigaction sa {};
            sa.sa_sigaction = on_fatal_signal;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            ::sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, &g_prev_actions[sig]);
        }
        std::set_terminate(on_terminate);
    } catch (...) {
        // Without the hook the process still runs; a panic then ends it unrecorded.
    }
}

std::string current_thread_label() {
    char buf[160];
    // A local buffer instead of g_thread, so this can be called at any time without claiming the
    // writer.
    Buf b{buf, sizeof buf};
    // Before installation the process name is still unknown, and an unnamed thread would be
    // labelled with it instead of its id.
    if (!g_main_comm[0]) {
        if (int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
            ssize_t n = ::read(fd, g_main_comm, sizeof g_main_comm - 1);
            ::close(fd);
            if (n > 0 && g_main_comm[n - 1] == '\n') g_main_comm[n - 1] = '\0';
        }
    }
    thread_label(b);
    return std::string(b.view());
}

}  // namespace velmora::core

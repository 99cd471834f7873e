#pragma once
// Runs the real desktop program under X for the GUI suites: a display (the
// one the test runs under, else an Xvfb of our own), the program as a child
// with its output in files, and X-level views of its windows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/own_network.hpp"
#include "support/system_program.hpp"
#include "support/text_files.hpp"

namespace velmora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound of a wait for something that must happen: only a hang reaches
// it, however loaded the machine.
inline constexpr std::chrono::seconds kHang{120};

// Upper bound of a wait for a shared display to take connections again.
inline constexpr std::chrono::seconds kServerReset{10};

// A display for the whole test process.
class TestDisplay {
  public:
    static TestDisplay& get() {
        static TestDisplay d;
        return d;
    }
    Display* dpy() const { return dpy_; }
    bool ok() const { return dpy_ != nullptr; }
    static std::string name() {
        const char* env = std::getenv("DISPLAY");
        return env && *env ? env : "(none: no Xvfb started)";
    }

  private:
    TestDisplay() {
        const char* env = std::getenv("DISPLAY");
        if (!env || !*env) start_xvfb();
        // A server that starts over when its last client leaves (xvfb-run's
        // does) refuses connections while it does: the test before this one
        // may just have left. Once this connection is open, the server keeps
        // its state until the process ends.
        eventually([&] { return (dpy_ = XOpenDisplay(nullptr)) != nullptr; }, kServerReset, 20ms);
        // Windows of the program come and go while we look at them.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~TestDisplay() {
        if (dpy_) XCloseDisplay(dpy_);
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
    }
    void start_xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string xvfb = find_program("Xvfb").string();
        xvfb_ = ::fork();
        if (xvfb_ == 0) {
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
                    "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string num;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
        ::close(fds[0]);
        if (!num.empty()) ::setenv("DISPLAY", (":" + num).c_str(), 1);
    }
    Display* dpy_ = nullptr;
    pid_t xvfb_ = -1;
};

// Where the program's sockets live: the machine's network, or a namespace of
// its own (for a test whose outcome would change with whatever else this
// account runs, such as a service of its own on the canonical port).
enum class ProgramNetwork { Shared, Own };

// Which file the program runs from: the test build's copy, or a copy of
// the test's; `removed`: the file and its folder are removed before it
// runs (it runs from the open file, as a program whose package was
// removed while it ran).
struct ProgramFile {
    fs::path exe = VELMORA_BIN;
    bool removed = false;
};

// The program as a child process.
class Program {
  public:
    Program(const fs::path& out_dir, std::map<std::string, std::string> env, ProgramNetwork network)
        : Program(out_dir, std::move(env), ProgramFile{}, network) {}
    Program(const fs::path& out_dir, std::map<std::string, std::string> env, ProgramFile file = {},
            ProgramNetwork network = ProgramNetwork::Shared)
        : out_dir_(out_dir) {
        fs::create_directories(out_dir_);
        stdout_path_ = out_dir_ / ("stdout-" + std::to_string(counter()) + ".txt");
        stderr_path_ = out_dir_ / ("stderr-" + std::to_string(counter()++) + ".txt");
        std::string exe = file.exe.string();
        const std::string folder = file.exe.parent_path().string();
        const int removed_fd = file.removed ? ::open(exe.c_str(), O_RDONLY) : -1;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The program under test searches no real network for renderers.
            ::setenv("VELMORA_TEST_NO_DISCOVERY", "1", 1);
            // A test page stays where it is: no cloud-shell launch, no boot
            // watchdog (the boot road's own tests turn them on).
            ::setenv("VELMORA_TEST_NO_BOOT_ROAD", "1", 1);
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (network == ProgramNetwork::Own) {
                if (const auto why = enter_own_network(); !why.empty()) {
                    const auto line = "test harness: no network of its own: " + why + "\n";
                    (void)!::write(2, line.data(), line.size());
                    ::_exit(126);
                }
            }
            if (removed_fd >= 0) {
                ::unlink(exe.c_str());
                ::rmdir(folder.c_str());
                char* argv[] = {exe.data(), nullptr};
                ::fexecve(removed_fd, argv, environ);
            } else {
                ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        if (removed_fd >= 0) ::close(removed_fd);
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Exit code, or nullopt while still running after `budget`.
    std::optional<int> wait(std::chrono::milliseconds budget) {
        if (status_) return status_;
        eventually(
            [&] {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            budget, 20ms);
        return status_;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_text(stdout_path_); }
    std::string err() const { return read_text(stderr_path_); }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path out_dir_, stdout_path_, stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct XGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

inline std::optional<Window> find_window(Display* dpy, const std::string& title) {
    Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(dpy, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

inline std::optional<Window> wait_window(Display* dpy, const std::string& title,
                                         std::chrono::milliseconds budget) {
    std::optional<Window> w;
    eventually_polled([&] { return (w = find_window(dpy, title)).has_value(); }, budget);
    return w;
}

inline XGeometry geometry(Display* dpy, Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

// What a user's click on the title bar's close button sends.
inline void send_close(Display* dpy, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

}  // namespace velmora::test

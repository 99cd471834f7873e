/*
 * Turns an executable path into a desktop entry that starts it at sign-in, and reads that path
 * back. Writing and reading are mirror images: the path is escaped in two layers on the way out,
 * and the layers come off in reverse order on the way in, so a change to one side needs the same
 * change on the other. The functions share no state beyond the file, whose location is worked out
 * anew from the environment at each call.
 */
#include "platform/autostart/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/state_file.hpp"

namespace velmora::platform {
namespace fs = std::filesystem;

namespace {

// The desktop entry's Exec rules: inside double quotes, '"', '`', '$' and
// '\' take a backslash; then the value's own escape doubles each backslash,
// and '%' is written "%%".
std::string exec_value(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // This pass must come second, so that the backslashes added by the quoting are doubled too:
    // a$b becomes "a\$b" and then "a\\$b".
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

std::string unescape_exec(std::string_view v) {
    std::string level1;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') {
            level1.push_back('\\');
            ++i;
        } else if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') {
            level1.push_back('%');
            ++i;
        } else {
            level1.push_back(v[i]);
        }
    }
    // A value without surrounding quotes is returned with only the outer escapes undone. The size
    // test keeps a lone quote from counting as both the opening and the closing one.
    if (level1.size() < 2 || level1.front() != '"' || level1.back() != '"') return level1;
    std::string out;
    for (std::size_t i = 1; i + 1 < level1.size(); ++i) {
        // Drops the backslash and keeps the character after it, unless that character is the
        // closing quote.
        if (level1[i] == '\\' && i + 2 < level1.size()) ++i;
        out.push_back(level1[i]);
    }
    return out;
}

}  // namespace

fs::path autostart_dir() {
    // A relative XDG_CONFIG_HOME is ignored and the HOME default applies.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "autostart";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".config" / "autostart";
}

fs::path autostart_entry_path(std::string_view name) {
    return autostart_dir() / (std::string(name) + ".desktop");
}

core::Status write_autostart_entry(std::string_view name, std::string_view display_name,
                                   const fs::path& exe) {
    const std::string path = exe.string();
    // The bytes are read as unsigned because UTF-8 bytes from 0x80 up could be negative as plain
    // char and would be refused as control characters.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return core::fail("autostart: executable path holds a control character");
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=" << display_name << "\n"
          << "Exec=" << exec_value(path) << "\n"
          << "NoDisplay=true\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    std::error_code ec;
    fs::create_directories(autostart_dir(), ec);
    if (ec) return core::fail("create " + autostart_dir().string() + ": " + ec.message());
    return core::write_file_atomic(autostart_entry_path(name), entry.str(), {.validate_json = false});
}

core::Result<fs::path> read_autostart_exec(std::string_view name) {
    std::ifstream in(autostart_entry_path(name));
    if (!in) return core::fail("no autostart entry " + std::string(name));
    // The first line that starts with Exec= decides; later ones are not looked at.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Exec=")) return fs::path(unescape_exec(std::string_view(line).substr(5)));
    return core::fail("autostart entry without Exec");
}

void remove_autostart_entry(std::string_view name) {
    std::error_code ec;
    fs::remove(autostart_entry_path(name), ec);
}

}  // namespace velmora::platform

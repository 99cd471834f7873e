#pragma once
// A program's command line, answered before anything of the program starts:
// its version, its usage, or a refusal of an option it does not take.
#include <functional>
#include <optional>
#include <string_view>

namespace velmora::core {

struct CommandLineRules {
    std::string_view program;             // "velmora", for the refusal
    std::string_view usage;               // printed for --help / -h
    std::function<int()> answer_version;  // --version / -V: prints, gives the exit code
    // The program's other options, by name ("--display" of "--display=:1"),
    // and those of them whose value may follow as the next word.
    std::function<bool(std::string_view)> takes = [](std::string_view) { return false; };
    std::function<bool(std::string_view)> takes_value = [](std::string_view) { return false; };
};

// The exit code when the command line is answered here (0 for the version
// and the usage, 2 for an unknown option, with a message on standard
// error); none when the program is to run. Words that are no option are
// left to the program.
std::optional<int> answer_command_line(int argc, char** argv, const CommandLineRules& rules);

}  // namespace velmora::core

/*
 * Walks the words from left to right and lets the first decisive one answer, so "--version
 * --bogus" answers the version while "--bogus --version" is refused with 2, if the rules do not
 * take "--bogus".
 */
#include "core/command_line.hpp"

#include <cstdio>
#include <string>

namespace velmora::core {

std::optional<int> answer_command_line(int argc, char** argv, const CommandLineRules& rules) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") return rules.answer_version();
        if (arg == "--help" || arg == "-h") {
            std::fwrite(rules.usage.data(), 1, rules.usage.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
        if (!arg.starts_with('-') || arg == "-") continue;
        // Without an '=' eq is npos, and substr then gives the whole word as the name.
        const auto eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        if (rules.takes(name)) {
            // "--display :1" as well as "--display=:1".
            if (eq == std::string_view::npos && rules.takes_value(name)) ++i;
            continue;
        }
        const std::string program(rules.program);
        std::fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help' for the options it takes.\n",
                     program.c_str(), argv[i], program.c_str());
        return 2;
    }
    return std::nullopt;
}

}  // namespace velmora::core

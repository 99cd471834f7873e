#pragma once
// Runs page scripts in node (the Debian nodejs package): the test writes the
// page's set-up, the scripts under test and what the page does next into
// one file; the output is what the file printed to standard output.
#include <string>
#include <string_view>

namespace velmora::test {

// The line a script prints its result on: kNodeResultMark + text.
inline constexpr std::string_view kNodeResultMark = "\nNODE-RESULT ";

// The text after the last result mark; fails the calling test when node
// cannot run, exits non-zero or prints no result.
std::string run_node_script(std::string_view source);

}  // namespace velmora::test

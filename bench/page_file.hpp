#pragma once
// The page the idle benches show: a file's whole text, or a message on
// standard error and nothing.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

inline std::optional<std::string> read_page_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return std::nullopt;
    }
    std::stringstream page;
    page << in.rdbuf();
    return page.str();
}

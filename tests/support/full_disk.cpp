/*
 * Uses up a file system by writing zeros in 64 KiB blocks until a write falls short, then single
 * bytes into a second file.
 */
#include "support/full_disk.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velmora::test {

void fill_file_system(const std::filesystem::path& disk) {
    std::FILE* f = std::fopen((disk / "fill").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(1 << 16, '\0');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    // What a block left: byte by byte.
    if (std::FILE* g = std::fopen((disk / "fill2").c_str(), "wb")) {
        // Flushed byte by byte, because a buffered fputc() succeeds before the disk is asked.
        while (std::fputc(0, g) != EOF && std::fflush(g) == 0) {
        }
        std::fclose(g);
    }
}

}  // namespace velmora::test

// An in-memory stand-in for the operating system beneath the file layer, for
// the core benchmark: the path "in" reads from `input`, the path "out" writes
// into a small reused sink and counts the bytes. The driver and the file layer
// above it are the programs' own code, unchanged.
#pragma once

#include <cstddef>
#include <span>

namespace bench {

struct MemoryFiles {
    std::span<const unsigned char> input;
    std::size_t read_position = 0;
    std::size_t written = 0;
};

// The files the backend serves; set before each run.
extern MemoryFiles memory_files;

} // namespace bench

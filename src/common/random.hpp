// Random bytes from the operating system's secure source (random_posix.cpp: getrandom;
// random_windows.cpp: BCryptGenRandom), for identifiers and tokens that must not be guessed.
//
// Thread rules: may be called from any thread.
#pragma once

#include <cstddef>

namespace tollvane {

/// Fills `size` bytes at `out` with secure random bytes. Throws std::system_error when the
/// system's source fails.
void random_bytes(void* out, std::size_t size);

}  // namespace tollvane

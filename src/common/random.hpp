// Random bytes from the operating system's secure source (random_posix.cpp: getrandom;
// random_windows.cpp: BCryptGenRandom), for identifiers and tokens that must not be guessed.
//
// Thread rules: may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tollvane {

/// Fills `size` bytes at `out` with secure random bytes. Throws std::system_error when the
/// system's source fails.
void random_bytes(void* out, std::size_t size);

/// `bytes` secure random bytes as 2 x `bytes` lower-case hexadecimal digits. Throws as
/// random_bytes().
inline std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    random_bytes(raw.data(), raw.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace tollvane


// <windows.h> first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <system_error>

#include "common/random.hpp"

namespace tollvane {

void random_bytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ULONG piece = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        const NTSTATUS rc =
            ::BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (rc < 0) {
            throw std::system_error(static_cast<int>(rc), std::system_category(),
                                    "no random source");
        }
        bytes += piece;
        size -= piece;
    }
}

}  // namespace tollvane

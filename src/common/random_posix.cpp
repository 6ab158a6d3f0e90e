/*
 * Calls getrandom in a loop until the buffer is full, since one call may deliver fewer bytes than
 * asked or be interrupted by a signal before delivering any.
 */
#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "common/random.hpp"

namespace tollvane {

void random_bytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "no random source");
        }
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace tollvane

// Provider keys at rest, protected with the operating system's per-user protection. A protected
// value carries a prefix naming its scheme, so that a key stored in clear by an earlier version is
// told apart and read unchanged:
//   "tvenc1:"   Linux (secrets_linux.cpp): the base64 of a 24-byte nonce and the
//               XChaCha20-Poly1305 ciphertext of the key under the user's 32-byte master key. The
//               master key lives in the desktop's Secret Service when the session offers one, else
//               in the 0600 file master.key in the store folder; it is read once per process (per
//               store folder).
//   "tvdpapi1:" Windows (secrets_windows.cpp): the base64 of the DPAPI blob
//               (CryptProtectData for the current user), which only this user on this machine can
//               open.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tollvane::store {

inline constexpr std::string_view SODIUM_PREFIX = "tvenc1:";
inline constexpr std::string_view DPAPI_PREFIX = "tvdpapi1:";

/// True when `stored` carries the prefix of a protected form, of this system or another one (a
/// store carried over from another system keeps its values as they are).
inline bool is_protected(std::string_view stored) {
    return stored.starts_with(SODIUM_PREFIX) || stored.starts_with(DPAPI_PREFIX);
}
/// The protected form of `clear`. A value that already carries a prefix is returned as it is.
/// Raises StoreError when the system's protection cannot be had.
std::string protect(std::string_view clear);
/// The key in clear. A value without a prefix is a key stored in clear and comes back unchanged;
/// one that cannot be opened (another scheme, another user or master key, damaged) also comes
/// back unchanged, so that it is kept as it was rather than lost.
std::string unprotect(std::string_view stored);

}  // namespace tollvane::store

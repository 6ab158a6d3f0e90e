// Provider keys at rest. A protected value is "tvenc1:" followed by the base64 of a 24-byte nonce
// and the XChaCha20-Poly1305 ciphertext of the key under the user's 32-byte master key. The master
// key lives in the desktop's Secret Service when the session offers one, else in the 0600 file
// master.key in the store folder; it is read once per process (per store folder). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tollvane::store {

/// True when `stored` carries the protected form's prefix.
bool is_protected(std::string_view stored);
/// The protected form of `clear`. A value that already carries the prefix is returned as it is.
/// Raises StoreError when no master key can be had.
std::string protect(std::string_view clear);
/// The key in clear. A value without the prefix is a key stored in clear and comes back unchanged;
/// one that cannot be opened (another master key, damaged) also comes back unchanged, so that it
/// is kept as it was rather than lost.
std::string unprotect(std::string_view stored);

}  // namespace tollvane::store

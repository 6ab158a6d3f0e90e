/*
 * Encrypts provider keys with XChaCha20-Poly1305 into prefixed base64 text and opens them again.
 * Both directions take the master key from current_key, which goes through the per-folder cache in
 * key_for to the key file, then the Secret Service, then a newly created file. key_for also starts
 * libsodium, so the key is fetched before any other libsodium call. Failing to obtain the key
 * raises StoreError, while text that does not decode or authenticate is returned unchanged.
 */
#include "store/secrets.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "store/secret_service.hpp"
#include "store/storage.hpp"

namespace fs = std::filesystem;

namespace tollvane::store {
namespace {

constexpr std::string_view kPrefix = SODIUM_PREFIX;
using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// sodium_init returns 1 when it has already run, so only a negative result is a failure. The
// static keeps that result, and every later call throws again.
void init_sodium() {
    static const int rc = sodium_init();
    if (rc < 0) throw StoreError("libsodium cannot start", -1);
}

// False means the file could not be opened. A wrong length throws instead, so that a damaged file
// is not taken for a missing one and followed by a different key.
bool read_key_file(const fs::path& file, Key& key) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, key.data(), key.size());
    unsigned char extra;
    // Must read 0 bytes, the end of the file. A 33-byte file is caught here, a 31-byte one by the
    // first count.
    ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (n != static_cast<ssize_t>(key.size()) || more != 0)
        throw StoreError("the master key file " + file.string() + " is damaged", -1);
    return true;
}

// Writes a fresh key under a private name and links it into place, so that two processes that
// start together end up with the same key.
Key create_key_file(const fs::path& file) {
    Key key;
    randombytes_buf(key.data(), key.size());
    // The temporary file sits in the same folder because a hard link cannot cross file systems.
    fs::path tmp = file;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(randombytes_random());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw StoreError("cannot write the master key file " + file.string(), -1);
    // Written in full and synced before it is linked, so master.key never appears under its final
    // name with partial content.
    bool ok =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        throw StoreError("cannot write the master key file " + file.string(), -1);
    }
    // link fails when the name exists, where rename would replace it and discard a key another
    // process may already be using.
    int rc = ::link(tmp.c_str(), file.c_str());
    // Saved now because the unlink below can change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        // Another process was first: its key is read and returned, and the one made here is
        // dropped.
        if (err == EEXIST && read_key_file(file, key)) return key;
        throw StoreError("cannot write the master key file " + file.string(), -1);
    }
    return key;
}

// The lock is held through the file and service calls, so threads that need the key together wait
// for one result instead of each creating a key. A folder is cached only on success; after an
// exception the next call tries again.
Key key_for(const fs::path& folder) {
    static std::mutex m;
    static std::map<fs::path, Key> keys;  // read once per process and store folder
    std::lock_guard g(m);
    if (auto it = keys.find(folder); it != keys.end()) return it->second;
    init_sodium();
    fs::path file = folder / "master.key";
    Key key;
    // A key file, once there, decides; the Secret Service is asked only when there is none.
    if (!read_key_file(file, key)) {
        std::optional<std::string> held;
        auto service = detail::secret_service_master_key(key.size(), held);
        if (service == detail::ServiceResult::found || service == detail::ServiceResult::stored) {
            std::copy(held->begin(), held->end(), key.begin());
        } else if (service == detail::ServiceResult::failed) {
            // No fallback to a key file here: the service may hold the key that existing values
            // were made with, and a new file would take precedence over it from then on.
            throw StoreError("the Secret Service did not answer in time", -1);
        } else {
            key = create_key_file(file);
        }
    }
    keys.emplace(folder, key);
    return key;
}

// The folder is worked out on each call, so a changed config path leads to that folder's own key.
Key current_key() {
    return key_for(config_path().parent_path());
}

}  // namespace

std::string protect(std::string_view clear) {
    if (is_protected(clear)) return std::string(clear);
    Key key = current_key();
    constexpr size_t N = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    constexpr size_t A = crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // Laid out as nonce, ciphertext, tag. A 20-byte key takes 24 + 20 + 16 = 60 bytes, which
    // become 80 base64 characters, or 87 with the prefix.
    std::vector<unsigned char> buf(N + clear.size() + A);
    // A new random nonce each time, so protecting the same text twice gives different results. It
    // is not secret and travels in front of the ciphertext.
    randombytes_buf(buf.data(), N);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        buf.data() + N, &clen, reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
        nullptr, 0, nullptr, buf.data(), key.data());
    size_t total = N + static_cast<size_t>(clen);
    std::string out(kPrefix);
    size_t b64 = sodium_base64_encoded_len(total, sodium_base64_VARIANT_ORIGINAL);
    std::string enc(b64, '\0');
    sodium_bin2base64(enc.data(), b64, buf.data(), total, sodium_base64_VARIANT_ORIGINAL);
    enc.resize(b64 - 1);  // drop the terminating NUL
    return out + enc;
}

std::string unprotect(std::string_view stored) {
    if (!stored.starts_with(kPrefix)) return std::string(stored);
    Key key = current_key();
    std::string_view b64 = stored.substr(kPrefix.size());
    if (b64.empty()) return std::string(stored);
    // Decoding shrinks the text to about three quarters, so its own length is always enough room.
    std::vector<unsigned char> bin(b64.size());
    size_t len = 0;
    if (sodium_base642bin(bin.data(), bin.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::string(stored);
    constexpr size_t N = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    constexpr size_t A = crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // At least 24 + 16 = 40 bytes are needed, which would be an empty key. Without this test the
    // unsigned subtraction below would wrap around.
    if (len < N + A) return std::string(stored);
    std::string clear(len - N - A, '\0');
    unsigned long long mlen = 0;
    // The tag is checked as part of decryption, so another master key or a single changed byte
    // fails here and the stored text is kept.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(clear.data()),
                                                   &mlen, nullptr, bin.data() + N, len - N, nullptr,
                                                   0, bin.data(), key.data()) != 0)
        return std::string(stored);
    clear.resize(mlen);
    return clear;
}

}  // namespace tollvane::store

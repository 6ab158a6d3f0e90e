// Provider keys at rest on Windows: DPAPI under the current user, so only this user on this
// machine can open them; no master key of ours exists to lose or leak.

// <windows.h> first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>
// clang-format on

#include <string>

#include "store/secrets.hpp"
#include "store/storage.hpp"

namespace tollvane::store {
namespace {

// Ties the blobs to this program: another program of the same user calling CryptUnprotectData
// on them needs this text too.
constexpr char ENTROPY[] = "Tollvane provider key";

DATA_BLOB blob_of(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

struct LocalBlob {
    DATA_BLOB b{0, nullptr};
    ~LocalBlob() {
        if (b.pbData) {
            ::SecureZeroMemory(b.pbData, b.cbData);
            ::LocalFree(b.pbData);
        }
    }
};

std::string base64(const BYTE* data, DWORD size) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD chars = 0;
    if (!::CryptBinaryToStringA(data, size, flags, nullptr, &chars)) return {};
    std::string text(chars, '\0');
    if (!::CryptBinaryToStringA(data, size, flags, text.data(), &chars)) return {};
    text.resize(chars);  // without the terminating NUL
    return text;
}

bool unbase64(std::string_view text, std::string& out) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                nullptr, &size, nullptr, nullptr))
        return false;
    out.assign(size, '\0');
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr))
        return false;
    out.resize(size);
    return true;
}

}  // namespace

std::string protect(std::string_view clear) {
    if (is_protected(clear)) return std::string(clear);
    DATA_BLOB in = blob_of(clear);
    DATA_BLOB entropy = blob_of(std::string_view(ENTROPY, sizeof ENTROPY - 1));
    LocalBlob out;
    if (!::CryptProtectData(&in, L"Tollvane provider key", &entropy, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out.b)) {
        throw StoreError("cannot protect the provider key (DPAPI error " +
                             std::to_string(::GetLastError()) + ")",
                         -1);
    }
    std::string text = base64(out.b.pbData, out.b.cbData);
    if (text.empty()) throw StoreError("cannot protect the provider key (base64)", -1);
    return std::string(DPAPI_PREFIX) + text;
}

std::string unprotect(std::string_view stored) {
    if (!stored.starts_with(DPAPI_PREFIX)) return std::string(stored);
    std::string sealed;
    if (!unbase64(stored.substr(DPAPI_PREFIX.size()), sealed) || sealed.empty())
        return std::string(stored);
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB entropy = blob_of(std::string_view(ENTROPY, sizeof ENTROPY - 1));
    LocalBlob out;
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out.b))
        return std::string(stored);
    return std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
}

}  // namespace tollvane::store

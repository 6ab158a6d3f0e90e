// The store's management key: the key that changing agents through the management API needs and
// that tools are never given. Made once per store from the system's random source and kept in
// the meta row "management_key" in its protected form (secrets.hpp), so that it is the same for
// both processes and across restarts, and a copy of the database alone does not reveal it.
#include "common/random.hpp"
#include "store/internal.hpp"
#include "store/secrets.hpp"

namespace tollvane::store {

namespace {
/// The prefix that tells a management key apart from a local or provider key when it is pasted.
constexpr std::string_view KEY_PREFIX = "tvm_";
/// 192 bits: beyond guessing, short enough to paste.
constexpr std::size_t KEY_BYTES = 24;
}  // namespace

std::string management_key() {
    using namespace detail;
    return locked([] {
        Connection& con = section_connection();
        {
            Stmt s(con, "SELECT value FROM meta WHERE key = 'management_key'");
            if (s.step()) {
                std::string stored(s.text(0));
                std::string clear = unprotect(stored);
                // A value this user's protection cannot open (a new master key, another
                // system's scheme) is replaced rather than handed out in its protected form.
                if (clear.starts_with(KEY_PREFIX) && !is_protected(clear)) return clear;
            }
        }
        std::string fresh = std::string(KEY_PREFIX) + random_hex(KEY_BYTES);
        Stmt(con, "INSERT OR REPLACE INTO meta(key, value) VALUES('management_key', ?)")
            .bind(1, protect(fresh))
            .run();
        return fresh;
    });
}

}  // namespace tollvane::store

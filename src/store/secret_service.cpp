/*
 * Fetches a random key from the desktop's Secret Service through libsecret, or makes and stores
 * one when the service holds none. The steps run in order: session bus address, owner of the
 * service's bus name, lookup, store. One Watchdog spans them, and its cancellable goes into every
 * bus and libsecret call, so they share a single deadline. The result tells the caller whether it
 * may turn to another place for the key or must stop; `key` is set only for found and stored.
 */
#include "store/secret_service.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tollvane::store::detail {
namespace {

// For the whole sequence, not for each call: a lookup that takes 2 seconds leaves about 1 for the
// store.
constexpr auto kDeadline = std::chrono::seconds(3);

// Lookup and store must use the same schema and the same "purpose" value. Changing either hides
// the key already stored, and a new one would be made that cannot open existing values.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.tollvane.MasterKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

// Cancels every pending call once the deadline has passed.
class Watchdog {
  public:
    Watchdog() : cancel_(g_cancellable_new()), thread_([this] { watch(); }) {}
    // Setting done_ and notifying ends the wait early, so a quick answer does not cost the full
    // deadline. The join comes before the unref because watch() may still be using cancel_.
    ~Watchdog() {
        {
            std::lock_guard g(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        g_object_unref(cancel_);
    }
    GCancellable* cancellable() const { return cancel_; }

  private:
    void watch() {
        std::unique_lock g(m_);
        // The predicate makes spurious wake-ups harmless: wait_for returns false only if the time
        // is up and done_ is still unset. Once cancelled, the object stays so, and later calls
        // given it fail at once.
        if (!cv_.wait_for(g, kDeadline, [this] { return done_; })) g_cancellable_cancel(cancel_);
    }
    GCancellable* cancel_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last because members are initialised in this order, and watch() uses the others as
    // soon as the thread starts.
    std::thread thread_;
};

bool service_on_bus(GCancellable* cancel) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    // Asks the bus itself whether the name has an owner now, without starting a service. The call
    // also has its own limit of 1000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, cancel, &err);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&err);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

ServiceResult secret_service_master_key(std::size_t size, std::optional<std::string>& key) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Tested before the Watchdog exists, so a session without a bus starts no thread.
    if (!address || !*address) return ServiceResult::unavailable;
    Watchdog dog;
    if (!service_on_bus(dog.cancellable())) return ServiceResult::unavailable;

    GError* err = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), dog.cancellable(), &err, "purpose",
                                               "master-key", nullptr);
    // A null result without an error means no such item; an error, including a cancelled call,
    // means the service may hold a key that could not be read. Reporting failed keeps the caller
    // from making a second key.
    if (err) {
        g_clear_error(&err);
        return ServiceResult::failed;
    }
    if (found) {
        std::vector<unsigned char> bin(size);
        size_t len = 0;
        int rc = sodium_base642bin(bin.data(), bin.size(), found, std::strlen(found), nullptr, &len,
                                   nullptr, sodium_base64_VARIANT_ORIGINAL);
        secret_password_free(found);
        // The decoded key must fill `size` exactly: 32 bytes are 44 base64 characters. Anything
        // else is failed, and the stored item is not overwritten.
        if (rc != 0 || len != size) return ServiceResult::failed;
        key = std::string(bin.begin(), bin.end());
        return ServiceResult::found;
    }

    std::vector<unsigned char> fresh(size);
    randombytes_buf(fresh.data(), size);
    std::vector<char> b64(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(b64.data(), b64.size(), fresh.data(), size, sodium_base64_VARIANT_ORIGINAL);
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Tollvane provider key protection", b64.data(),
        dog.cancellable(), &err, "purpose", "master-key", nullptr);
    sodium_memzero(b64.data(), b64.size());
    if (!ok) {
        // Nothing was ever protected under a service key, so the key file can take over.
        g_clear_error(&err);
        return ServiceResult::unavailable;
    }
    // Handed out only after the store succeeded, so nothing gets encrypted under a key that was
    // not kept.
    key = std::string(fresh.begin(), fresh.end());
    return ServiceResult::stored;
}

}  // namespace tollvane::store::detail

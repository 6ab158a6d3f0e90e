// The master key's place in the desktop's Secret Service, asked with a short time-out so that a
// session without a working service never stalls the store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tollvane::store::detail {

enum class ServiceResult {
    unavailable,  ///< no session bus, or no Secret Service on it: use the key file
    found,        ///< the stored master key is in `key`
    stored,       ///< a new master key was made and stored; it is in `key`
    failed,       ///< a service is there but did not answer in time, or answered with an error
};

/// Looks the master key up (or stores a new one of `size` bytes) in the Secret Service.
ServiceResult secret_service_master_key(std::size_t size, std::optional<std::string>& key);

}  // namespace tollvane::store::detail

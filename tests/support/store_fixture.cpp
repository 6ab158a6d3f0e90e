/*
 * Gives a test its own store folder for the lifetime of one object, and damages files
 * reproducibly.
 */
#include "store_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "store/internal.hpp"
#include "store/storage.hpp"

namespace tollvane::test {

TempStore::TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tollvane-store-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so dir_ is taken from tmpl only afterwards, and
    // config_json() needs dir_ set.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary store folder");
    dir_ = tmpl;
    store::use_config_path(config_json());
}

void TempStore::export_to_children() const {
    ::setenv("TOLLVANE_STORE_DIR", dir_.string().c_str(), 1);
}

void overwrite_with_noise(const std::filesystem::path& file, unsigned seed) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size == 0) return;
    std::mt19937 rng(seed);
    std::string noise(size, '\0');
    // The cast keeps the low eight bits of each draw; the same seed and size repeat the same
    // bytes.
    for (auto& c : noise) c = static_cast<char>(rng());
    // Opening with in as well as out avoids truncating the file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

TempStore::~TempStore() {
    // A backup the test's changes asked for is not left writing into a folder being removed.
    store::detail::wait_for_backups();
    // With an error code, a failed removal is ignored instead of throwing from the destructor,
    // which would terminate the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace tollvane::test

// A temporary store for tests: each StoreTest (or TempStore) points this process's store at a
// fresh folder of its own and removes that folder afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tollvane::test {

class TempStore {
  public:
    /// Creates a fresh folder under the system's temporary folder and points the store at its
    /// config.json (the database becomes config.db beside it).
    TempStore();
    /// Removes the folder and everything in it.
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path config_json() const { return dir_ / "config.json"; }
    std::filesystem::path db() const { return dir_ / "config.db"; }
    /// Sets TOLLVANE_STORE_DIR to this folder, so that child processes started afterwards use the
    /// same store (and the same key file). This process keeps its own setting.
    void export_to_children() const;

  private:
    std::filesystem::path dir_;
};

/// Overwrites `file` in place with `seed`'s random bytes, its size kept, as a program that writes
/// over the store's files would; nothing when the file is missing or empty.
void overwrite_with_noise(const std::filesystem::path& file, unsigned seed);

/// A GoogleTest fixture holding a TempStore for the test's length.
class StoreTest : public ::testing::Test {
  protected:
    TempStore store_;
};

}  // namespace tollvane::test

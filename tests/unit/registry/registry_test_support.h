// What the registry store tests share: a private temporary folder, readable printing
// of statuses, and a fixture with one open store.
#pragma once

#include "platform/registry/registry_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace kalix::registry {

// gtest finds PrintTo by argument-dependent lookup in RegStatus's own namespace, so a failed
// comparison prints the ToString name instead of a raw number.
inline void PrintTo(RegStatus status, std::ostream* os) {
    *os << ToString(status);
}

} // namespace kalix::registry

namespace kalix::registry::testing {

class TempFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed. On failure only a test failure is recorded, and path_ keeps the unreplaced pattern.
    TempFolder() {
        std::string pattern = ::testing::TempDir() + "kalix-registry-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> Filled(std::size_t size, uint8_t byte) {
    return std::vector<uint8_t>(size, byte);
}

// Truncates any existing file; an empty vector leaves a zero-length file.
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file byte for byte; a file that cannot be opened yields an empty vector.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One store on a fresh database in a private folder.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = OpenStore();
        ASSERT_NE(store_, nullptr);
    }

    std::unique_ptr<Store> OpenStore(const OpenOptions& options = {}) {
        RegStatus status = RegStatus::Ok;
        std::string message;
        auto store = Store::Open(dbPath_, options, status, message);
        // Reports a bad status together with Open's message but still returns the pointer, so
        // callers check it for null themselves.
        EXPECT_EQ(status, RegStatus::Ok) << message;
        return store;
    }

    TempFolder folder_;
    // Initialised from folder_, which is declared above it and so constructed first.
    std::string dbPath_ = folder_.File("registry.db");
    std::unique_ptr<Store> store_;
};

} // namespace kalix::registry::testing

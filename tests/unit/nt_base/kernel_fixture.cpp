/*
 * Gives each KernelTest its own started kernel. SetUp picks or creates a state folder, builds the
 * configuration from BaseConfig, lets a subclass change it through Configure, and then starts the
 * kernel. TearDown shuts the kernel down, checks the leak count when expectCleanShutdown_ is set,
 * and removes the folder only when this process created it. The folder path is exported in an
 * environment variable so a death-test child reuses the parent's folder instead of making its own.
 * Free helpers create and remove folders and read whole files.
 */
#include "tests/unit/nt_base/kernel_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kalix::nt::test {

std::string MakeTempFolder() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty; mkdtemp replaces the six X characters in
    // place, which is why pattern.data() is passed and the same string is returned.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kx-nt-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        // On failure the test is marked failed and an empty path is returned; RemoveFolder treats
        // an empty path as nothing to remove.
        ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
        return {};
    }
    return pattern;
}

void RemoveFolder(const std::string& folder) {
    if (!folder.empty()) {
        // The error_code overload keeps a missing or half-removed folder from throwing during
        // teardown.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    // Streaming rdbuf copies the whole file; a file that cannot be opened yields an empty string
    // rather than an error.
    text << in.rdbuf();
    return text.str();
}

KxKernelConfig KernelTest::BaseConfig() const {
    KxKernelConfig config;
    config.stateFolder = folder_;
    config.clock = KxClockKind::Virtual;
    return config;
}

namespace {

// A "threadsafe" death test runs its test again in a child process; the child uses
// the parent's folder (passed in the environment) so that nothing is left behind.
constexpr const char* kFolderVariable = "KX_NT_TEST_STATE_FOLDER";

bool InDeathTestChild() {
    return !GTEST_FLAG_GET(internal_run_death_test).empty();
}

} // namespace

void KernelTest::SetUp() {
    const char* inherited = std::getenv(kFolderVariable);
    // A death-test child finds the variable and reuses the parent's folder without owning it, so
    // only the parent deletes it.
    if (InDeathTestChild() && inherited != nullptr) {
        folder_ = inherited;
        ownsFolder_ = false;
    } else {
        folder_ = MakeTempFolder();
        // Overwriting the variable makes later children see this test's folder, not one left from
        // an earlier test.
        setenv(kFolderVariable, folder_.c_str(), 1);
    }
    KxKernelConfig config = BaseConfig();
    // Configure runs after BaseConfig, so an override sees the folder and virtual clock and may
    // replace them.
    Configure(config);
    std::string error;
    ASSERT_EQ(KxKernelStart(config, error), STATUS_SUCCESS) << error;
}

void KernelTest::Restart(const KxKernelConfig& config) {
    // The running kernel must shut down with zero outstanding allocations before the new
    // configuration starts.
    ASSERT_EQ(KxKernelShutdown(), 0u);
    std::string error;
    ASSERT_EQ(KxKernelStart(config, error), STATUS_SUCCESS) << error;
}

void KernelTest::TearDown() {
    // A test may already have shut the kernel down itself, so shutdown runs only when the kernel
    // is still running.
    if (KxKernelRunning()) {
        const SIZE_T leaked = KxKernelShutdown();
        // Tests that leak on purpose clear expectCleanShutdown_ so the leak count is not a
        // failure.
        if (expectCleanShutdown_) {
            EXPECT_EQ(leaked, 0u) << "pool allocations left at shutdown";
        }
    }
    if (ownsFolder_) {
        RemoveFolder(folder_);
    }
}

} // namespace kalix::nt::test

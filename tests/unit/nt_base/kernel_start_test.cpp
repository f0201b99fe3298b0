// Starting and ending the kernel: configuration errors name their cause, one kernel
// at a time, services refuse to run without one.
#include <sys/stat.h>

#include <fstream>

#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

// Its own fixture rather than KernelTest: SetUp starts no kernel, because these tests call
// KxKernelStart themselves, often with configurations that must fail.
class KernelStartTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = MakeTempFolder(); }
    void TearDown() override {
        // A test may leave the kernel running or may have stopped it; the leak count from this
        // shutdown is ignored.
        if (KxKernelRunning()) {
            KxKernelShutdown();
        }
        RemoveFolder(folder_);
    }
    // Same settings as KernelTest::BaseConfig, but for any folder, including invalid ones.
    KxKernelConfig Config(const std::string& stateFolder) const {
        KxKernelConfig config;
        config.stateFolder = stateFolder;
        config.clock = KxClockKind::Virtual;
        return config;
    }
    std::string folder_;
};

TEST_F(KernelStartTest, BadStateFoldersFailWithAMessageNamingTheFolder) {
    const std::string missing = folder_ + "/missing";
    const std::string file = folder_ + "/plain-file";
    std::ofstream(file) << "x";
    // This folder passes the existence and folder checks, so start fails only when it opens the
    // log inside, giving STATUS_ACCESS_DENIED.
    const std::string logIsFolder = folder_ + "/log-blocked";
    ASSERT_EQ(mkdir(logIsFolder.c_str(), 0700), 0);
    // A folder named like the log makes the log unwritable even for root.
    ASSERT_EQ(mkdir((logIsFolder + "/kernel.log").c_str(), 0700), 0);

    struct Case {
        std::string folder;
        NTSTATUS status;
        std::string message;
    };
    // Each message is matched as a substring of the error text, so the last case checks only that
    // the folder is named.
    const Case cases[] = {
        {"", STATUS_INVALID_PARAMETER, "no kernel state folder was given"},
        {missing, STATUS_OBJECT_PATH_NOT_FOUND, "the kernel state folder \"" + missing + "\" does not exist"},
        {file, STATUS_OBJECT_PATH_NOT_FOUND, "the kernel state folder \"" + file + "\" is not a folder"},
        {logIsFolder, STATUS_ACCESS_DENIED, "in the state folder \"" + logIsFolder + "\""},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(KxKernelStart(Config(c.folder), error), c.status) << c.folder;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // A failed start must leave no kernel running; otherwise the next case would fail with
        // "already running".
        EXPECT_FALSE(KxKernelRunning());
    }
}

TEST_F(KernelStartTest, RejectsUnsupportedVersionsAndDebugLevels) {
    KxKernelConfig config = Config(folder_);
    // Only osMajor changes, so the expected text "4.0" relies on the default minor version
    // printing as 0.
    config.osMajor = 4;
    std::string error;
    EXPECT_EQ(KxKernelStart(config, error), STATUS_NOT_SUPPORTED);
    EXPECT_NE(error.find("unsupported Windows version 4.0"), std::string::npos) << error;

    // Rebuilding from Config resets osMajor, so only the debug level is wrong in the second check.
    config = Config(folder_);
    config.debugLevel = 4;
    EXPECT_EQ(KxKernelStart(config, error), STATUS_INVALID_PARAMETER);
    EXPECT_NE(error.find("debug level 4"), std::string::npos) << error;
    EXPECT_FALSE(KxKernelRunning());
}

TEST_F(KernelStartTest, OneKernelAtATimeAndRestartAfterShutdown) {
    std::string error;
    ASSERT_EQ(KxKernelStart(Config(folder_), error), STATUS_SUCCESS) << error;
    // A second start while a kernel runs is refused without disturbing the first, which still
    // shuts down with no leaks.
    EXPECT_EQ(KxKernelStart(Config(folder_), error), STATUS_UNSUCCESSFUL);
    EXPECT_NE(error.find("already running"), std::string::npos);
    EXPECT_EQ(KxKernelShutdown(), 0u);
    EXPECT_FALSE(KxKernelRunning());
    ASSERT_EQ(KxKernelStart(Config(folder_), error), STATUS_SUCCESS) << error;
    EXPECT_EQ(KxKernelShutdown(), 0u);
    // Both runs appended to the same log.
    const std::string log = ReadFile(folder_ + "/kernel.log");
    // find and rfind differ only when "Kernel started" occurs at least twice, which shows the
    // second start appended to the log instead of truncating it; if the text is absent, both
    // return npos and the check fails.
    EXPECT_NE(log.find("Kernel started"), log.rfind("Kernel started"));
}

TEST_F(KernelStartTest, RegistryStoreIsHandedOverAndKeptUntilShutdown) {
    std::string error;
    ASSERT_EQ(KxKernelStart(Config(folder_), error), STATUS_SUCCESS) << error;
    EXPECT_EQ(KxKernelRegistryStore(), nullptr);
    // Any non-null address works, since the kernel only stores the pointer and hands it back.
    auto* store = reinterpret_cast<kalix::registry::Store*>(0x1000); // never dereferenced here
    KxKernelSetRegistryStore(store);
    EXPECT_EQ(KxKernelRegistryStore(), store);
    KxKernelShutdown();
    // After a shutdown and a new start, the store is null again, so the pointer does not outlive
    // its kernel.
    ASSERT_EQ(KxKernelStart(Config(folder_), error), STATUS_SUCCESS) << error;
    EXPECT_EQ(KxKernelRegistryStore(), nullptr);
}

// Each EXPECT_DEATH statement runs in a child process, where the bugcheck must end the process
// with a message matching the pattern.
TEST(KernelServicesDeathTest, ServicesWithoutAKernelAreABugcheck) {
    ASSERT_FALSE(KxKernelRunning());
    EXPECT_DEATH(ExAllocatePoolWithTag(NonPagedPool, 16, KX_TAG("Test")),
                 "BUGCHECK.*ExAllocatePoolWithTag called while no kernel is running");
    EXPECT_DEATH(DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "x\n"),
                 "DbgPrintEx called while no kernel is running");
}

// Spin locks, IRQL changes and interlocked operations work with no kernel started. Acquiring the
// lock raises to DISPATCH_LEVEL, and releasing it restores the saved PASSIVE_LEVEL.
TEST(KernelServicesWithoutKernel, CpuLevelServicesNeedNoKernel) {
    ASSERT_FALSE(KxKernelRunning());
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    volatile LONG counter = 0;
    EXPECT_EQ(InterlockedIncrement(&counter), 1);
}

} // namespace
} // namespace kalix::nt::test

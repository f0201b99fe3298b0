// Kernel start and shutdown: the base services brought up in order and taken down in
// reverse, with the reports of what was left behind.
#include <sys/stat.h>

#include "platform/nt/bugcheck.h"
#include "platform/nt/io_file_internal.h"
#include "platform/nt/kernel.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/process_internal.h"
#include "platform/nt/version.h"

namespace {

std::mutex g_startLock; // start and shutdown are one at a time

// Checks run in order: empty, missing, not a directory. stat follows symbolic links, so a link to
// a folder passes.
NTSTATUS CheckStateFolder(const std::string& folder, std::string& error) {
    if (folder.empty()) {
        error = "no kernel state folder was given";
        return STATUS_INVALID_PARAMETER;
    }
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        error = "the kernel state folder \"" + folder + "\" does not exist";
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = "the kernel state folder \"" + folder + "\" is not a folder";
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

} // namespace

using kalix::nt::g_kernel;
using kalix::nt::Kernel;

NTSTATUS KxKernelStart(const KxKernelConfig& config, std::string& error) {
    // Held for the whole start, so a concurrent start or shutdown never sees g_kernel half set.
    std::lock_guard lock(g_startLock);
    error.clear();
    if (g_kernel.load() != nullptr) {
        error = "a kernel is already running in this process";
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR wdmMajor = 0;
    UCHAR wdmMinor = 0;
    // Configuration checks come before anything is opened, so a rejected config leaves no log file
    // behind.
    if (!KxWdmVersionOf(config.osMajor, config.osMinor, &wdmMajor, &wdmMinor)) {
        error = "unsupported Windows version " + std::to_string(config.osMajor) + "." +
                std::to_string(config.osMinor) + " (5.0 or later is needed)";
        return STATUS_NOT_SUPPORTED;
    }
    // Only the upper bound is checked; debugLevel is unsigned, so the accepted levels are 0 to 3.
    if (config.debugLevel > DPFLTR_INFO_LEVEL) {
        error = "debug level " + std::to_string(config.debugLevel) + " is not one of 0 (errors) to 3 (info)";
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CheckStateFolder(config.stateFolder, error);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Owned by the unique_ptr until it is published, so the early return when the log cannot open
    // frees it.
    auto kernel = std::make_unique<Kernel>();
    kernel->config = config;
    if (!kalix::nt::LogOpen(*kernel, config.stateFolder, error)) {
        return STATUS_ACCESS_DENIED;
    }
    // The services start before the kernel is published, so nothing that goes through
    // RequireKernel can reach one that has not started.
    kalix::nt::ClockStart(*kernel);
    kalix::nt::PoolStart(config);
    kalix::nt::FaultsStart(config.faults);
    kalix::nt::HandlesStart();
    // The release store pairs with the acquire loads in RequireKernel; from here on, kernel
    // services work.
    g_kernel.store(kernel.release(), std::memory_order_release);
    // Logged after publishing, because LogText writes to the file only when g_kernel is set.
    kalix::nt::LogText("kernel", "INFO",
                       "Kernel started: Windows " + std::to_string(config.osMajor) + "." +
                           std::to_string(config.osMinor) + " build " + std::to_string(config.osBuild) +
                           ", " + (config.clock == KxClockKind::Virtual ? "virtual" : "monotonic") +
                           " clock");
    return STATUS_SUCCESS;
}

SIZE_T KxKernelShutdown() {
    std::lock_guard lock(g_startLock);
    // Calling shutdown without a running kernel goes to RequireKernel's bugcheck.
    Kernel* kernel = &kalix::nt::RequireKernel("KxKernelShutdown");
    KxAssertPassive("KxKernelShutdown");
    // Threads are stopped first, so no driver code touches pool or handles while they are reported
    // and released.
    kalix::nt::io::StopCompletionThread();
    kalix::nt::ThreadsShutdown();
    // Report before closing leaked handles: the objects behind them are leaked pool.
    const SIZE_T leaked = kalix::nt::PoolReport();
    kalix::nt::HandlesReportAndClose();
    kalix::nt::ProcessesForgetAll(); // their objects are pool blocks
    // Pool is released after handles and processes because their objects are pool blocks.
    kalix::nt::PoolRelease();
    kalix::nt::LogText("kernel", "INFO", "Kernel shut down");
    kalix::nt::LogClose(*kernel);
    // Cleared only after the log is closed; services called from now on see no kernel.
    g_kernel.store(nullptr, std::memory_order_release);
    delete kernel;
    return leaked;
}

// Fixtures of the I/O manager tests: a started kernel per test, and toy drivers that
// form a three-device stack whose behaviour each test chooses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/nt/ntkernel.h"
#include "platform/registry/registry_store.h"

namespace kalix::nt::io_test {

// A kernel with the virtual clock and a fresh state folder; shutdown at the end must
// find no pool block, handle or device left.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string folder_;
};

// The same with a registry store in the state folder handed to the kernel.
class RegistryTest : public KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<kalix::registry::Store> store_;
};

// What one completion routine saw when it ran.
struct RoutineCall {
    std::string who;
    PDEVICE_OBJECT device;
    bool pendingReturned;
    NTSTATUS status;
    KIRQL irql;
    std::string runningDriver; // "" for the kernel
};

// A completion routine that records its call; `takeBack` makes it return
// STATUS_MORE_PROCESSING_REQUIRED, otherwise it propagates pending and lets completion
// go on.
struct RecordingRoutine {
    const char* who = "";
    bool takeBack = false;
    std::vector<RoutineCall>* log = nullptr;
};
NTSTATUS RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);

enum class ToyMode {
    Forward,  // copy the location down, set the routine below, call the lower device
    Complete, // complete at once with `status` / `information`
    Queue,    // mark pending, keep the IRP in `held`, signal `queued`, return STATUS_PENDING
};

// The device extension of a toy device.
struct ToyDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    ToyMode mode;
    BOOLEAN onSuccess, onError, onCancel; // Forward: when the routine runs
    RecordingRoutine routine;             // Forward
    NTSTATUS status;                      // Complete
    ULONG_PTR information;                // Complete
    PIRP held;                            // Queue
    KEVENT queued;                        // Queue
};

// Three toy drivers ("ToyTop", "ToyMid", "ToyBottom"), one device each, stacked
// top → mid → bottom. Built and torn down at PASSIVE_LEVEL inside a KernelTest.
class ToyStack {
public:
    explicit ToyStack(std::vector<RoutineCall>* log);
    ~ToyStack();
    ToyStack(const ToyStack&) = delete;
    ToyStack& operator=(const ToyStack&) = delete;

    ToyDevice& top() { return *Extension(top_); }
    ToyDevice& mid() { return *Extension(mid_); }
    ToyDevice& bottom() { return *Extension(bottom_); }

private:
    static ToyDevice* Extension(PDEVICE_OBJECT device) {
        return static_cast<ToyDevice*>(device->DeviceExtension);
    }
    PDEVICE_OBJECT CreateToy(PDRIVER_OBJECT driver, const char* who, std::vector<RoutineCall>* log);

    PDRIVER_OBJECT drivers_[3] = {};
    PDEVICE_OBJECT top_ = nullptr;
    PDEVICE_OBJECT mid_ = nullptr;
    PDEVICE_OBJECT bottom_ = nullptr;
};

// The names the routines of a log ran for, in order.
std::vector<std::string> Callers(const std::vector<RoutineCall>& log);

} // namespace kalix::nt::io_test

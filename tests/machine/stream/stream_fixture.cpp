/*
 * Builds each streaming test's machine and device stack and lets the test act as the device's side
 * of it. SetUp boots a stepped, virtual-clock machine and loads a test driver. The driver's filter
 * device sits on the simulated device's PDO and its FDO sits on the filter. SetUp fills the
 * engine's buffers with 0xAA and starts the engine with the filter as its lower device. Every
 * internal device control then passes FilterDispatch, which uses one file-scope state to send each
 * IRP down or, while holding, park bulk/interrupt URBs until CompleteHeld finishes them. TearDown
 * undoes this in reverse order and checks that no pool is left behind.
 */
#include "tests/machine/stream/stream_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "engine/packing/packet_layout.h"
#include "platform/nt/driver_module.h"

namespace kalix::stream_test {

namespace {

// The filter's state; one fixture runs at a time in a test program.
struct FilterState {
    // Guards hold and held, which FilterDispatch, HoldTransfers and CompleteHeld touch from
    // different threads, as in the test where a second stop runs while the first is waiting.
    std::mutex mutex;
    bool hold = false;
    // IRPs marked pending and parked by FilterDispatch; CompleteHeld swaps them out and completes
    // them.
    std::vector<PIRP> held;
    // The device the filter attached to, set by SetUp; FilterDispatch forwards everything it does
    // not park there.
    PDEVICE_OBJECT lower = nullptr;
};
// File scope because the dispatch routine only gets a device object and an IRP; SetUp resets it
// for each test.
FilterState g_filter;

// Only URB submissions of bulk or interrupt transfers count as streaming; other internal controls
// and any other URB function pass through even while holding.
bool IsStreamingTransfer(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        location->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return false;
    }
    auto* urb = static_cast<PURB>(location->Parameters.Others.Argument1);
    // A missing URB is treated as not streaming, so it is passed down.
    return urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// Decides under the lock but calls down after releasing it, because a completion that resubmits
// re-enters this routine and would lock the non-recursive mutex a second time.
NTSTATUS FilterDispatch(PDEVICE_OBJECT, PIRP irp) {
    {
        std::lock_guard<std::mutex> lock(g_filter.mutex);
        if (g_filter.hold && IsStreamingTransfer(irp)) {
            // The IRP now belongs to the filter until CompleteHeld completes it; marking it
            // pending is required before returning STATUS_PENDING.
            IoMarkIrpPending(irp);
            g_filter.held.push_back(irp);
            return STATUS_PENDING;
        }
    }
    // The filter uses no stack location of its own, so the lower driver sees the parameters the
    // engine set.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_filter.lower, irp);
}

// Only internal device control is handled, the path the engine's URBs take; unload does nothing
// since TearDown deletes the devices itself.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FilterDispatch;
    return STATUS_SUCCESS;
}

const KxDriverModule kTestDriver{"StreamTestDrv", "STREAMTEST", TestDriverEntry};

} // namespace

// Reads the two MIDI and two codec slots of one OUT packet; packet must point at the packet's
// first byte.
ControlBytes ControlBytesOf(const UCHAR* packet) {
    return {packet[OUT_MIDI_SLOT_FIRST], packet[OUT_CODEC_SLOT_FIRST], packet[OUT_MIDI_SLOT_SECOND],
            packet[OUT_CODEC_SLOT_SECOND]};
}

void StreamTest::SetUp() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kalix16-stream-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    host::MachineConfig config;
    config.stateFolder = folder_;
    config.pacing = host::Pacing::Stepped;
    config.clock = KxClockKind::Virtual;
    std::string error;
    machine_ = host::Machine::Boot(config, error);
    ASSERT_NE(machine_, nullptr) << error;

    ASSERT_EQ(KxLoadDriver(&kTestDriver, &driver_), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter_), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_), STATUS_SUCCESS);
    // The filter attaches first so the FDO can stack on it; filterLower_ is whatever was on top of
    // the PDO, and the filter forwards to it.
    filterLower_ = IoAttachDeviceToDeviceStack(filter_, Device().Pdo());
    ASSERT_NE(filterLower_, nullptr);
    {
        // Resetting the shared state before any transfer is sent keeps an earlier test's hold flag
        // or parked IRPs out of this one.
        std::lock_guard<std::mutex> lock(g_filter.mutex);
        g_filter.hold = false;
        g_filter.held.clear();
        g_filter.lower = filterLower_;
    }
    // The FDO must land directly on the filter, or another device would sit between the engine and
    // the filter.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo_, filter_), filter_);

    STREAM_ENGINE_SETUP setup{};
    setup.deviceObject = fdo_;
    // The engine sends its URBs to the filter rather than the PDO, so every transfer passes
    // FilterDispatch.
    setup.lowerDevice = filter_;
    setup.poolType = NonPagedPoolNx;
    setup.statusBlock = &status_;
    for (int b = 0; b < 2; ++b) {
        banks_[b].assign(OUTPUT_BANK_BYTES / sizeof(SampleWord), 0);
        setup.outputBanks[b] = banks_[b].data();
    }
    for (ULONG i = 0; i < STREAM_MAX_REQUESTS; ++i) {
        // 0xAA marks bytes the engine never wrote, so checks for zeros or control bytes catch
        // untouched ones.
        outBuffers_[i].assign(STREAM_OUT_BUFFER_BYTES, 0xAA);
        inBuffers_[i].assign(STREAM_IN_BUFFER_BYTES, 0xAA);
        setup.outBuffers[i] = outBuffers_[i].data();
        setup.inBuffers[i] = inBuffers_[i].data();
    }
    // Streaming starts here, so every test begins with transfers already queued at the device.
    ASSERT_EQ(EngineStart(&setup, &se_), STATUS_SUCCESS);
}

void StreamTest::TearDown() {
    if (se_ != nullptr) {
        // Holding is turned off first so anything sent from now on passes, then parked transfers
        // are cancelled so none of the engine's requests is still with the filter when
        // EngineTeardown runs.
        HoldTransfers(false);
        CompleteHeld(STATUS_CANCELLED);
        EngineTeardown(se_);
        se_ = nullptr;
    }
    if (fdo_ != nullptr) {
        // Detaches in reverse order of attaching: first the FDO off the filter, then the filter
        // off the PDO's stack.
        IoDetachDevice(filter_);
        IoDeleteDevice(fdo_);
    }
    if (filter_ != nullptr) {
        IoDetachDevice(filterLower_);
        IoDeleteDevice(filter_);
    }
    if (driver_ != nullptr) {
        SIZE_T leaks = 0;
        EXPECT_EQ(KxUnloadDriver(driver_, &leaks), STATUS_SUCCESS);
    }
    if (machine_ != nullptr) {
        // Shutdown returns the pool still allocated; anything but zero fails the test.
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool left behind";
    }
    std::filesystem::remove_all(folder_);
}

// outSteps_ counts OUT completions for LastFilledOutBuffer; a failed step ends the loop at once
// through the ASSERT.
void StreamTest::StepOut(ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        ASSERT_EQ(Device().StepOut(), STATUS_SUCCESS);
        ++outSteps_;
    }
}

void StreamTest::StepIn(ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        ASSERT_EQ(Device().StepIn(), STATUS_SUCCESS);
    }
}

void StreamTest::StepMidiIn(ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        ASSERT_EQ(Device().StepMidiIn(), STATUS_SUCCESS);
    }
}

// Requests go out from index 0 and complete in order, so completion n (counting from 1) filled
// buffer (n-1) mod depth; for example depth 4 and 6 steps give buffer 1. outSteps_ must be at
// least 1 and reset by StreamsRestarted after each restart.
const UCHAR* StreamTest::LastFilledOutBuffer() const {
    return outBuffers_[(outSteps_ - 1) % OutPacketsPerTransfer()].data();
}

// Affects only transfers dispatched from now on; IRPs already parked stay parked.
void StreamTest::HoldTransfers(bool hold) {
    std::lock_guard<std::mutex> lock(g_filter.mutex);
    g_filter.hold = hold;
}

// The list is swapped out under the lock and completed outside it, so completion routines that
// resubmit can enter FilterDispatch, take the lock and park the new IRP in the emptied list.
size_t StreamTest::CompleteHeld(NTSTATUS status) {
    std::vector<PIRP> held;
    {
        std::lock_guard<std::mutex> lock(g_filter.mutex);
        held.swap(g_filter.held);
    }
    for (PIRP irp : held) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        KIRQL old;
        // Completes at DISPATCH_LEVEL and restores the caller's IRQL afterwards.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }
    // Counts only the IRPs taken by the swap; any parked by the completions above wait for the
    // next call.
    return held.size();
}

} // namespace kalix::stream_test

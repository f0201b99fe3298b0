// A minimal USB client for tests: a kernel with a bus, synchronous URBs as a client
// driver sends them, and transfers that a test submits and waits for.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/usb/usb_bus.h"

namespace usb_test {

// Starts a kernel (virtual clock) and a bus with the given pacing; at the end checks
// that nothing is left (devices, handles, pool).
class BusTest : public ::testing::Test {
protected:
    explicit BusTest(KxUsbPacing pacing = KxUsbPacing::Stepped) : pacing_(pacing) {}
    void SetUp() override;
    void TearDown() override;

    KxUsbBus* bus_ = nullptr;

private:
    KxUsbPacing pacing_;
    std::string folder_;
};

// Sends the URB to `pdo` as a client does (internal device control with an event) and
// waits; returns the IRP's status.
NTSTATUS SubmitUrb(PDEVICE_OBJECT pdo, PURB urb);

// A vendor or class request; `data` is sent (OUT) or filled (IN, TransferFlags with
// USBD_TRANSFER_DIRECTION_IN) and resized to what came back. *usbd receives the URB status.
NTSTATUS VendorRequest(PDEVICE_OBJECT pdo, USHORT function, bool in, UCHAR request, USHORT value,
                       USHORT index, std::vector<UCHAR>& data, USBD_STATUS* usbd = nullptr);

// Selects configuration `config` with alternate 0 of every interface; fills the pipe
// table. Returns the status.
struct SelectedConfiguration {
    USBD_CONFIGURATION_HANDLE handle = nullptr;
    std::vector<USBD_PIPE_INFORMATION> pipes;
};
NTSTATUS SelectDefaultConfiguration(PDEVICE_OBJECT pdo, SelectedConfiguration& selected);
// Selects an alternate; `pipes` receives its pipes.
NTSTATUS SelectAlternate(PDEVICE_OBJECT pdo, USBD_CONFIGURATION_HANDLE handle, UCHAR interfaceNumber,
                         UCHAR alternate, ULONG roomForPipes, std::vector<USBD_PIPE_INFORMATION>& pipes);

// One bulk or interrupt transfer with its own IRP, submitted and then waited for.
class Transfer {
public:
    Transfer(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Returns what IoCallDriver returned.
    NTSTATUS Submit();
    // Waits for the completion routine (the test's safety net is the kernel's, so this
    // waits without timeout).
    void Wait();
    bool Done();
    PIRP Irp() const { return irp_; }
    NTSTATUS Status() const { return status_; }
    KIRQL CompletionIrql() const { return irql_; }
    USBD_STATUS UrbStatus() const { return urb_.UrbHeader.Status; }
    ULONG Length() const { return urb_.UrbBulkOrInterruptTransfer.TransferBufferLength; }
    std::vector<UCHAR>& Buffer() { return buffer_; }

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context);

    PDEVICE_OBJECT pdo_;
    USBD_PIPE_HANDLE pipe_;
    ULONG flags_;
    std::vector<UCHAR> buffer_;
    URB urb_{};
    PIRP irp_ = nullptr;
    KEVENT done_{};
    NTSTATUS status_ = STATUS_PENDING;
    bool submitted_ = false;
    KIRQL irql_ = PASSIVE_LEVEL;
};

const USBD_PIPE_INFORMATION* FindPipe(const std::vector<USBD_PIPE_INFORMATION>& pipes, UCHAR address);

} // namespace usb_test

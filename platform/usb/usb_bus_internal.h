// The bus's own bookkeeping, shared by its source files only.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_pacing.h"
#include "platform/usb/usb_wake_signal.h"

constexpr ULONG kUsbEndpointSlots = 32; // 16 OUT then 16 IN

constexpr ULONG UsbEndpointSlot(UCHAR address) {
    return (address & 0x0F) | ((address & 0x80) ? 16u : 0u);
}

struct KxUsbPipe {
    KxUsbDevice* device = nullptr;
    UCHAR address = 0;
    bool open = false; // its endpoint belongs to a selected alternate setting
    UCHAR interfaceNumber = 0;
    USB_ENDPOINT_DESCRIPTOR descriptor{};
    LIST_ENTRY queue{}; // queued transfer IRPs, linked by Tail.Overlay.ListEntry
    ULONG queued = 0;
    ULONGLONG completed = 0;
    KxUsbEndpointSchedule schedule;
    bool idle = true; // nothing was queued since the last transfer completed
    bool headScheduled = false;
    LONGLONG headDeadline = 0;
    LONGLONG headEarly = 0; // how long before its deadline the head may complete
};

struct KxUsbInterfaceState {
    bool present = false;
    UCHAR alternate = 0;
};

struct KxUsbDevice {
    KxUsbBus* bus = nullptr;
    const KxUsbDeviceModelOps* ops = nullptr;
    PVOID model = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    ULONG number = 0;
    USB_DEVICE_DESCRIPTOR deviceDescriptor{};

    // Serialises calls into the model. Taken after `mutex` when both are needed.
    std::mutex modelMutex;
    std::vector<UCHAR> configuration; // the device's configuration descriptor, read at select time

    // Guards everything below.
    std::mutex mutex;
    KxUsbWakeSignal wake;             // the worker has something to look at
    std::condition_variable stepDone; // a step finished
    bool connected = true;
    bool stopping = false;
    UCHAR configurationValue = 0; // 0 = unconfigured
    KxUsbInterfaceState interfaces[32];
    KxUsbPipe pipes[kUsbEndpointSlots];
    LIST_ENTRY finishing{}; // IRPs to fail on the worker (status in DriverContext[1])
    // Stepped pacing: one request at a time.
    int stepSlot = -1;
    ULONGLONG stepsRequested = 0;
    ULONGLONG stepsDone = 0;
    NTSTATUS stepResult = STATUS_SUCCESS;
    // Real-time pacing: the clock as read at the worker's last wake-up.
    LONGLONG wakeTime = 0;
    bool wakeTimeStale = true;

    std::thread worker;
    // Set by the bus (PnP worker) once the PDO is deleted: after the removal of a device no
    // longer reported, or at the bus's own removal.
    bool pdoDeleted = false;
    // Set once that deletion has been made for an unplugged device: Plug and Play is done
    // with it and only KxUsbDelete is left.
    bool removalDone = false;
};

struct KxUsbBus {
    KxUsbPacing pacing = KxUsbPacing::RealTime;
    PDRIVER_OBJECT driver = nullptr;
    ULONG nextNumber = 1;
    std::mutex devicesMutex;
    std::vector<KxUsbDevice*> devices;
    // On the Plug and Play tree: the root device the bus sits on and the bus's own device.
    PDEVICE_OBJECT rootPdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr; // under devicesMutex
};

// The pipe a client's handle names, or nullptr when it is none of this device's
// open pipes. Under device->mutex.
inline KxUsbPipe* UsbOpenPipeLocked(KxUsbDevice* device, USBD_PIPE_HANDLE handle) {
    const auto at = reinterpret_cast<uintptr_t>(handle);
    const auto first = reinterpret_cast<uintptr_t>(&device->pipes[0]);
    if (at < first || at >= first + sizeof(device->pipes) || (at - first) % sizeof(KxUsbPipe) != 0) {
        return nullptr;
    }
    KxUsbPipe* pipe = &device->pipes[(at - first) / sizeof(KxUsbPipe)];
    return pipe->open ? pipe : nullptr;
}

// Both extensions begin with their kind.
enum class KxUsbDeviceKind : ULONG { Pdo = 1, BusFdo = 2 };

struct KxUsbPdoExtension {
    KxUsbDeviceKind kind;
    KxUsbDevice* device;
};

struct KxUsbBusFdoExtension {
    KxUsbDeviceKind kind;
    KxUsbBus* bus;
    PDEVICE_OBJECT lower;
};

inline bool UsbIsBusFdo(PDEVICE_OBJECT device) {
    return *static_cast<const KxUsbDeviceKind*>(device->DeviceExtension) == KxUsbDeviceKind::BusFdo;
}

inline KxUsbDevice* UsbDeviceOf(PDEVICE_OBJECT pdo) {
    return static_cast<KxUsbPdoExtension*>(pdo->DeviceExtension)->device;
}

// usb_bus_transfers.cpp
NTSTATUS UsbQueueTransfer(KxUsbDevice* device, PIRP irp, PURB urb);
// Moves every queued transfer of the pipe (all pipes: nullptr) to the finishing list
// with `status`. Under device->mutex.
void UsbFailQueuedLocked(KxUsbDevice* device, KxUsbPipe* pipe, USBD_STATUS status);
void UsbWorkerMain(KxUsbDevice* device);
// Completes an IRP with a URB status at DISPATCH_LEVEL on the calling thread.
void UsbCompleteUrbIrp(PIRP irp, PURB urb, USBD_STATUS status);

// usb_bus_urbs.cpp
NTSTATUS UsbDispatchInternalControl(PDEVICE_OBJECT deviceObject, PIRP irp);
// usb_bus_pnp.cpp
NTSTATUS UsbDispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS UsbDispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS UsbAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT rootPdo);
// The bus whose root device AddDevice attaches to (one bus at a time).
void UsbSetPendingBus(KxUsbBus* bus);
// Asks the PnP manager to look at the bus's devices again (plug, unplug).
void UsbInvalidateBus(KxUsbBus* bus);

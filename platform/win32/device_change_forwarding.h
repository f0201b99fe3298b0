// Device-interface changes for windows: the arrivals and removals the machine's kernel
// reports for the watched interface classes go to KxDeliverDeviceInterfaceChange
// (device_notification.h), which turns them into WM_DEVICECHANGE for the windows that
// registered with RegisterDeviceNotificationW. The engine driver's class
// (shared/device_interface.h) is watched from the start.
//
// The kernel reports changes per class, so a class is heard of only once it is watched.
// Watches follow the installed transport: KxSetKernelTransport moves them to the new
// one. Any thread except a transport's notification thread.
#pragma once

#include <memory>

#include "platform/win32/kernel_transport.h"

// From now on, changes of interfaces of `interfaceClass` reach the windows. Watching a
// class twice changes nothing. Returns the transport's failure to subscribe (the watch
// stays and is tried again with the next transport), or STATUS_SUCCESS.
NTSTATUS KxWatchDeviceInterfaceClass(const GUID& interfaceClass);

// Ends the watches on the previous transport and makes them on `transport` (nullptr:
// none). Observes KxSetKernelTransport from the moment the layer is loaded.
void KxMoveDeviceInterfaceWatches(const std::shared_ptr<KxKernelTransport>& transport);

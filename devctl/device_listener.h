// The device listener: a hidden "DeviceListener" window that watches device-interface
// arrival and removal for one interface class and tells one owner about it through a
// callback, handing it a DeviceLink that the listener opens and attaches itself.
//
// One listener per process. Start and Stop run on the owner's thread, which must pump
// its messages (GetMessageW/PeekMessageW): the window procedure, and so every callback,
// runs there. Nothing is locked.
//
// Events passed to the callback:
// - initial scan with a device present: kDeviceInitialScan, then kDevicePresent;
// - arrival: kDevicePresent twice;
// - removal while the listener's link still holds handles: kDeviceGone twice;
// - removal after which no device can be opened: kDeviceGone once with the attached
//   link; the listener then closes that link, drops its reference and stops itself.
// The listener holds one reference on the attached link; an owner that keeps the link
// beyond the callback takes its own with AddRef.
#pragma once

#include "devctl/device_link.h"
#include "platform/win32/win_types.h"
#include "shared/guid.h"

namespace kalix {

inline constexpr int kDevicePresent = 1;
inline constexpr int kDeviceGone = 2;
inline constexpr int kDeviceInitialScan = 4;

using DeviceListenerCallback = void (*)(void* context, DeviceLink* link, int event);

// Stores callback, context and class, registers the window class "DeviceListener"
// (an existing class is accepted), creates the hidden window, registers it for
// device-interface notifications of the class, and runs the initial scan (callbacks
// from inside this call). Returns ERROR_SUCCESS, also when a listener window already
// exists (then nothing is done), or the Win32 error of the step that failed (nothing
// is left behind then).
DWORD StartDeviceListener(DeviceListenerCallback callback, void* context, const GUID& interfaceClass);

// Destroys the window; when a link is attached, runs its CloseAll, drops the
// listener's reference (deleting the link at zero) and clears the attachment. No
// callback is made. Harmless when no listener runs.
void StopDeviceListener();

// Whether the listener's window exists (it goes when the listener stops itself).
BOOL DeviceListenerRunning();

} // namespace kalix

// Device-interface arrival and removal for user mode: what RegisterDeviceNotification
// with a DBT_DEVTYP_DEVICEINTERFACE filter tells a window. The window layer registers a
// receiver here for the class a window asked for and turns each call into that
// window's WM_DEVICECHANGE; a program without windows may register one itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/win32/kernel_transport.h"

// Arrival (true) or removal (false) of an interface of the class, with its device path
// as SetupAPI gives it ("\\?\..."). Called on a thread of the transport, one call at a
// time per registration, never on the registering thread: it must not block for long
// nor register again (post the news to the thread that acts on it).
using KxDeviceInterfaceReceiver =
    std::function<void(const GUID& interfaceClass, const std::u16string& devicePath, bool arrival)>;

// Registers `receiver` for the interfaces of `interfaceClass` with the current
// transport (kernel_transport.h); the interfaces present now are not announced.
// Returns the registration (destroying it ends it: no call runs or follows after the
// destructor returns), or nullptr with GetLastError set to the transport's failure.
// Without a machine to reach the registration is made and nothing ever arrives; it
// stays with the transport it was made with. Any thread but a receiver's.
std::unique_ptr<KxInterfaceSubscription>
KxRegisterDeviceInterfaceReceiver(const GUID& interfaceClass, KxDeviceInterfaceReceiver receiver);

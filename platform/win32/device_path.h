// Device paths between the Win32 and the kernel spelling. A program names a device
// interface as "\\?\<link>" (what SetupAPI hands out; "\\.\<link>" is the same) and a
// named device as "\\?\GLOBALROOT\Device\<name>"; the kernel knows them as "\??\<link>"
// and "\Device\<name>". Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

// The kernel path of a device path; false for a path that names no device (a file on
// disk, a relative path).
bool KxKernelPathOfDevicePath(std::u16string_view devicePath, std::u16string* kernelPath);
// The device path of a kernel link ("\??\..." becomes "\\?\..."); other text unchanged.
std::u16string KxDevicePathOfKernelLink(std::u16string_view kernelLink);

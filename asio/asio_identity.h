// What identifies Kalix16Asio to hosts and to the installer: the driver's class
// identifier (also the identifier under which the driver object answers IASIO), its
// name and the texts it reports.
#pragma once

#include "platform/win32/com_activation.h"

namespace kalix::asio {

inline constexpr CLSID kDriverClsid = {
    0xD6A21E30, 0xB70F, 0x4629, {0x88, 0x91, 0xFE, 0xF2, 0x64, 0x66, 0xB8, 0x0D}};

inline constexpr const char* kDriverName = "QEL UKALIX16 ASIO DRIVER";
inline constexpr const char* kOpenFailsText = "ASIO Open Fails";
inline constexpr const char* kClockName = "QEL KALIX16 Clock";
inline constexpr const char* kChannelNameDevice = "QEL KALIX16";
// The display name of the library's one creatable class.
inline constexpr const char16_t* kClassDisplayName = u"Asio 2.0";
// The program controlPanel starts when the panel does not run.
inline constexpr const char* kPanelProgram = "KALIX16Pan.exe";

} // namespace kalix::asio

// What the station test and its peer process agree on: the peer's window, the
// messages it answers, and the lines it writes to its standard output.
#pragma once

#include "platform/win32/win_user.h"

#include <cstddef>
#include <cstdint>

namespace kalix::win32::testing {

// The peer's window, as the control panel's message window: class and title.
inline constexpr const char16_t* kPeerClass = u"KALIX16 Class";
inline constexpr const char16_t* kPeerTitle = u"Kalix16 peer";

// Sent: returns wParam + lParam.
constexpr UINT kPeerAdd = WM_USER + 1;
// Posted: the peer writes "posted <wParam> <lParam>".
constexpr UINT kPeerReport = WM_USER + 2;
// Posted: the peer writes "hanging" and its window procedure blocks until a line
// arrives on its standard input; then it writes "released".
constexpr UINT kPeerHang = WM_USER + 3;
// Sent: returns the peer's process id.
constexpr UINT kPeerProcessId = WM_USER + 4;
// WM_COPYDATA: the peer writes "copydata <dwData> <cbData> <hash>" and returns the
// hash (FNV-1a, 64 bits) of the bytes it received.
// WM_SHOWWINDOW: the peer writes "show <wParam>".

// FNV-1a over `size` bytes.
inline uint64_t Fnv1a(const void* data, size_t size) {
    uint64_t hash = 0xCBF29CE484222325ull;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    }
    return hash;
}

} // namespace kalix::win32::testing

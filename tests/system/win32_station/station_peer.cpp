// The other process of the station test: owns one findable window like the control
// panel's message window, answers the messages of station_peer_protocol.h, reports
// on its standard output, and ends when its window is closed.
//
// Exit codes: 0 after the window was destroyed; 2 when the window could not be made;
// 3 when a window procedure ran on a thread other than the window's.
#include "station_peer_protocol.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using namespace kalix::win32::testing;

pid_t g_windowThread = 0;

void Say(const char* format, auto... values) {
    std::printf(format, values...);
    std::fflush(stdout);
}

LRESULT CALLBACK PeerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (gettid() != g_windowThread) {
        std::_Exit(3);
    }
    switch (message) {
    case kPeerAdd:
        return static_cast<LRESULT>(wParam) + lParam;
    case kPeerReport:
        Say("posted %" PRIu64 " %" PRId64 "\n", static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam));
        return 0;
    case kPeerHang: {
        Say("hanging\n");
        char line[64];
        (void)!std::fgets(line, sizeof line, stdin);
        Say("released\n");
        return 0;
    }
    case kPeerProcessId:
        return getpid();
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        const uint64_t hash = Fnv1a(data->lpData, data->cbData);
        Say("copydata %" PRIu64 " %u %" PRIu64 "\n", static_cast<uint64_t>(data->dwData), data->cbData, hash);
        return static_cast<LRESULT>(hash);
    }
    case WM_SHOWWINDOW:
        Say("show %" PRIu64 "\n", static_cast<uint64_t>(wParam));
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int main() {
    g_windowThread = gettid();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = PeerProc;
    windowClass.lpszClassName = kPeerClass;
    if (RegisterClassExW(&windowClass) == 0) {
        return 2;
    }
    const HWND window =
        CreateWindowExW(0, kPeerClass, kPeerTitle, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        Say("failed %u\n", GetLastError());
        return 2;
    }
    Say("ready %" PRIx64 "\n", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)));
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

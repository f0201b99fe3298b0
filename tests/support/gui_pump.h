// Message pumping for tests that drive windows from outside (X11, xdotool): dispatch
// what is queued, and keep doing so until a condition holds or patience runs out.
#pragma once

#include "platform/gui/gui_user.h"

#include <chrono>
#include <functional>
#include <thread>

namespace kalix::test {

inline constexpr auto kGuiPatience = std::chrono::seconds(15);

// Dispatches every message queued for this thread.
inline void PumpMessages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

// Pumps until `done` or out of patience; whether `done` came true.
inline bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kGuiPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        PumpMessages();
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace kalix::test

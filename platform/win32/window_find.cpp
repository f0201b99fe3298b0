/*
 * Implements FindWindowExW and FindWindowW. LocalCandidates copies this process's matching windows
 * out under WindowLock, and Matches then filters those copies with the lock released. A top-level
 * search then goes on to the windows other processes publish in ForeignWindows(). The childAfter
 * position carries from the local list into the foreign one.
 */
#include "platform/win32/window_object.h"
#include "platform/win32/window_station.h"

#include <algorithm>

namespace kalix::win32 {
namespace {

struct Candidate {
    HWND handle;
    ATOM atom; // 0 for windows of other processes
    std::u16string className;
    std::u16string title;
};

// A null class or title matches any window. An atom query never matches atom 0, which foreign
// windows carry.
bool Matches(const Candidate& candidate, LPCWSTR className, LPCWSTR windowName) {
    if (className != nullptr) {
        if (IsIntegerAtom(className)) {
            if (candidate.atom == 0 || candidate.atom != AtomOf(className)) {
                return false;
            }
        } else if (!EqualNames(candidate.className, NameView(className))) {
            return false;
        }
    }
    return windowName == nullptr || EqualNames(candidate.title, NameView(windowName));
}

// This process's windows under `parent` (null: top-level), newest first; false when
// `parent` is not a window of this process.
bool LocalCandidates(HWND parent, std::vector<Candidate>* candidates) {
    auto lock = WindowLock();
    WindowManager& manager = Windows();
    // HWND_MESSAGE is taken without lookup and selects message-only windows, whose parent field
    // holds it.
    if (parent != nullptr && parent != HWND_MESSAGE && FindLocalWindowLocked(parent) == nullptr) {
        return false;
    }
    for (auto it = manager.creationOrder.rbegin(); it != manager.creationOrder.rend(); ++it) {
        const std::shared_ptr<Window>& window = manager.windows.at(HandleValue(*it));
        // Windows still being created or being destroyed are left out.
        if (window->parent == parent && window->life == WindowLife::Alive) {
            candidates->push_back(Candidate{window->handle, window->windowClass->atom,
                                            window->windowClass->name, window->title});
        }
    }
    return true;
}

} // namespace
} // namespace kalix::win32

using namespace kalix::win32;

HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName) {
    std::vector<Candidate> candidates;
    if (!LocalCandidates(parent, &candidates)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // With childAfter given, matching starts only after that handle has been passed, so only
    // windows later in newest-first order are returned.
    bool searching = childAfter == nullptr;
    for (const Candidate& candidate : candidates) {
        if (searching && Matches(candidate, className, windowName)) {
            SetLastError(ERROR_SUCCESS);
            return candidate.handle;
        }
        searching = searching || candidate.handle == childAfter;
    }
    // Foreign windows have no atom here, so atom queries and searches under a parent skip them.
    if (parent == nullptr && !(className != nullptr && IsIntegerAtom(className))) {
        for (ForeignWindow& foreign : ForeignWindows()) {
            const Candidate candidate{foreign.handle, 0, std::move(foreign.className),
                                      std::move(foreign.title)};
            if (searching && Matches(candidate, className, windowName)) {
                SetLastError(ERROR_SUCCESS);
                return candidate.handle;
            }
            searching = searching || candidate.handle == childAfter;
        }
    }
    // A childAfter that was never passed gives an invalid-handle error; otherwise not finding a
    // window still reports success.
    SetLastError(searching ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    return FindWindowExW(nullptr, nullptr, className, windowName);
}

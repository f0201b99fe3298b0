/*
 * Keeps a map from handle to event descriptor and waits on those descriptors as the Windows wait
 * calls do. An event is signalled when its descriptor is readable: SignalHere writes the value 1,
 * and a wait takes an auto-reset event's signal by reading its 8-byte count, which is why Add
 * makes descriptors non-blocking. Wait copies the shared pointers out under lock_ and polls
 * without it, so a Remove during a wait does not close a descriptor still in use; waits for all
 * events also hold consuming_ while taking signals.
 */
#include "platform/win32/daemon_client_events.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

namespace kalix::win32 {

using namespace kalix::wire;

namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kMaximumWaitObjects = 64;
constexpr ULONG kInfinite = 0xFFFFFFFF;

// A zero-timeout poll, so the check never blocks; it repeats only when interrupted.
bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (entry.revents & POLLIN) != 0;
}

// Takes an auto-reset event's signal; false when there is none (another wait took it).
bool Take(int fd) {
    uint64_t value = 0;
    ssize_t got;
    do {
        got = read(fd, &value, sizeof value);
    } while (got < 0 && errno == EINTR);
    return got == sizeof value;
}

// Puts back a signal taken by a wait-all that could not take the rest.
void GiveBack(int fd) {
    const uint64_t one = 1;
    ssize_t put;
    do {
        put = write(fd, &one, sizeof one);
    } while (put < 0 && errno == EINTR);
}

} // namespace

// A failure to read the flags leaves the descriptor as it is; an event already under this handle
// is replaced.
void DaemonClientEvents::Add(HANDLE handle, UniqueFd descriptor, bool manualReset) {
    const int flags = fcntl(descriptor.Get(), F_GETFL);
    if (flags >= 0) {
        fcntl(descriptor.Get(), F_SETFL, flags | O_NONBLOCK);
    }
    auto event = std::make_shared<Event>(Event{std::move(descriptor), manualReset});
    std::lock_guard lock(lock_);
    events_[handle] = std::move(event);
}

void DaemonClientEvents::Remove(HANDLE handle) {
    std::lock_guard lock(lock_);
    events_.erase(handle);
}

void DaemonClientEvents::SignalHere(HANDLE handle) {
    std::shared_ptr<Event> event;
    {
        std::lock_guard lock(lock_);
        auto it = events_.find(handle);
        if (it == events_.end()) {
            return;
        }
        event = it->second;
    }
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = write(event->descriptor.Get(), &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

bool DaemonClientEvents::Contains(HANDLE handle) {
    std::lock_guard lock(lock_);
    return events_.count(handle) != 0;
}

NTSTATUS DaemonClientEvents::Wait(const HANDLE* handles, ULONG count, bool waitAll, ULONG timeoutMs) {
    // At most 64 handles, as for the Windows wait functions.
    if (handles == nullptr || count == 0 || count > kMaximumWaitObjects) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::shared_ptr<Event>> events(count);
    {
        std::lock_guard lock(lock_);
        for (ULONG i = 0; i < count; ++i) {
            auto it = events_.find(handles[i]);
            if (it == events_.end()) {
                return STATUS_INVALID_HANDLE;
            }
            events[i] = it->second;
        }
    }
    // The same event twice in a wait-all is refused with STATUS_INVALID_PARAMETER_MIX.
    if (waitAll) {
        for (ULONG i = 0; i < count; ++i) {
            for (ULONG j = 0; j < i; ++j) {
                if (events[i] == events[j]) {
                    return STATUS_INVALID_PARAMETER_MIX;
                }
            }
        }
    }
    // The deadline is fixed once, so retries after spurious wake-ups do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pollfd> polled(count);
    for (ULONG i = 0; i < count; ++i) {
        polled[i] = {events[i]->descriptor.Get(), POLLIN, 0};
    }
    for (;;) {
        if (!waitAll) {
            for (ULONG i = 0; i < count; ++i) {
                const int fd = events[i]->descriptor.Get();
                // Checks in handle order, so among several signalled events the lowest index wins:
                // with events 0 and 2 both signalled, the result is STATUS_WAIT_0 + 0.
                if (events[i]->manualReset ? Readable(fd) : Take(fd)) {
                    return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                }
            }
        } else if (std::all_of(events.begin(), events.end(),
                               [](const auto& e) { return Readable(e->descriptor.Get()); })) {
            // Takes every auto-reset signal while holding consuming_; if another thread took one
            // meanwhile, the signals already taken are given back and the loop waits again, so a
            // wait-all consumes all of them or none.
            std::lock_guard consuming(consuming_);
            std::vector<int> taken;
            bool all = true;
            for (const auto& event : events) {
                if (event->manualReset) {
                    all = all && Readable(event->descriptor.Get());
                } else if (Take(event->descriptor.Get())) {
                    taken.push_back(event->descriptor.Get());
                } else {
                    all = false;
                }
                if (!all) {
                    break;
                }
            }
            if (all) {
                return STATUS_SUCCESS;
            }
            for (int fd : taken) {
                GiveBack(fd);
            }
        }
        int waitMs = -1;
        if (timeoutMs != kInfinite) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of timing out early; a timeout of 0
            // checks once and then returns STATUS_TIMEOUT.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return STATUS_TIMEOUT;
            }
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        if (waitAll) {
            // Wait for the first one not yet signalled; the others are checked again after.
            for (ULONG i = 0; i < count; ++i) {
                if (!Readable(polled[i].fd)) {
                    pollfd one = polled[i];
                    // EINTR only reruns the loop; any other poll error ends the wait as
                    // STATUS_INVALID_HANDLE.
                    if (poll(&one, 1, waitMs) < 0 && errno != EINTR) {
                        return STATUS_INVALID_HANDLE;
                    }
                    break;
                }
            }
        } else if (poll(polled.data(), count, waitMs) < 0 && errno != EINTR) {
            return STATUS_INVALID_HANDLE;
        }
    }
}

} // namespace kalix::win32

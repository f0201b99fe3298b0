// The program's side of its kernel events when the kernel is kalix16d.
//
// Each event of the program is a kernel event in the daemon with an eventfd beside it:
// every KeSetEvent of the event (by a driver, or by the program's SetEvent through the
// daemon) writes the eventfd, and the program waits by poll() on the descriptors it
// received at CreateEvent, so a signal wakes a waiting thread with no round trip
// through the daemon. Semantics, as the program sees them:
// - manual-reset: signalled (the eventfd readable) from a set until ResetEvent, which
//   the daemon makes on both the kernel event and the eventfd together;
// - auto-reset: a satisfied wait consumes the signal by reading the eventfd, so one
//   signal releases one wait (several sets before a wait count as one, as for any
//   event). The kernel event itself is not reset by that (it would cost a round trip);
//   nothing reads its state but kernel waits, which the program does not make;
// - a wait for all takes the signals of all its auto-reset events at once or none
//   (signals taken before one turned out to be gone are given back).
// Waits run entirely in the program, on the host's monotonic clock.
//
// Any thread; an event stays usable by a wait that started before its handle closed.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/nt/ntstatus.h"
#include "platform/win32/win_types.h"
#include "platform/wire/daemon_socket.h"

namespace kalix::win32 {

class DaemonClientEvents {
public:
    // Records the eventfd of a new event (made non-blocking here).
    void Add(HANDLE handle, wire::UniqueFd descriptor, bool manualReset);
    // Forgets a closed handle (its descriptor closes when no wait uses it any more).
    void Remove(HANDLE handle);
    bool Contains(HANDLE handle);
    // Signals the event for the program's own waits only, with no round trip: the end of
    // an overlapped request, whose completion the program processes itself before its
    // waiters may wake (the daemon's kernel event is left as it is; it was reset when the
    // request started, and a ResetEvent clears both). Unknown handles are ignored.
    void SignalHere(HANDLE handle);
    // As KxKernelTransport::Wait: STATUS_WAIT_0 + index, STATUS_SUCCESS (all),
    // STATUS_TIMEOUT, STATUS_INVALID_HANDLE for a handle that is not one of our events,
    // STATUS_INVALID_PARAMETER for a count out of range, STATUS_INVALID_PARAMETER_MIX
    // for an event named twice in a wait for all.
    NTSTATUS Wait(const HANDLE* handles, ULONG count, bool waitAll, ULONG timeoutMs);

private:
    struct Event {
        wire::UniqueFd descriptor;
        bool manualReset;
    };

    std::mutex lock_;
    std::map<HANDLE, std::shared_ptr<Event>> events_;
    std::mutex consuming_; // one wait for all takes its signals at a time
};

} // namespace kalix::win32

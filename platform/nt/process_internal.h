// Internal to the kernel substitute: the process object body and what the memory
// manager records in it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/nt/process.h"

struct MDL;

namespace kalix::nt {

struct UserHandle {
    PVOID object;
    ACCESS_MASK granted;
};

struct UserView {
    SIZE_T pageBytes;
    MDL* mdl;
    const char* driver; // that mapped it, for the exit report
};

} // namespace kalix::nt

struct KxProcess {
    HANDLE id;
    HANDLE parentId;
    const KxProcessOperations* operations; // nullptr: the system process
    void* context;
    char name[48];
    std::mutex lock;     // guards what follows
    NTSTATUS exitStatus; // STATUS_PENDING while running
    bool exiting;
    std::map<ULONG_PTR, kalix::nt::UserHandle> handles; // by index
    ULONG_PTR nextHandleIndex;
    std::map<ULONG_PTR, kalix::nt::UserView> views; // by user address of the first page
    // Overlapped requests of the process not yet finished (the I/O manager's records);
    // ioIdle is notified whenever one leaves.
    std::vector<void*> ioRequests;
    std::condition_variable ioIdle;
};

namespace kalix::nt {

// Records a view made in `process`; false (nothing recorded) when it is exiting.
bool ProcessAddView(PEPROCESS process, void* userBase, const UserView& view);
// Takes the view at `userBase` out of `process`; false when there is none.
bool ProcessTakeView(PEPROCESS process, void* userBase, UserView* view);
// The process other than `except` that holds a view at `userBase`, or nullptr.
PEPROCESS ProcessOwningView(void* userBase, PEPROCESS except);
// Cancels every overlapped request of an ending process and waits until all are
// finished; installed by the I/O manager when it takes the first one.
using ProcessIoRundown = void (*)(PEPROCESS process);
void SetProcessIoRundown(ProcessIoRundown rundown);
// The kernel is ending and the pool goes with it: forget the processes still listed
// (a leak the pool report names by tag), so the next kernel starts with none.
void ProcessesForgetAll();

} // namespace kalix::nt

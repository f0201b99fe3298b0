// Internal to the kernel substitute: how KeSetEvent finds an event's signal hook
// (event.h). A hooked event carries a mark in its dispatcher header, so events without
// a hook pay one test under the dispatcher lock and nothing more.
#pragma once

#include "platform/nt/event.h"

namespace kalix::nt {

// In DISPATCHER_HEADER::Reserved[0]; changed and read under the dispatcher lock.
constexpr UCHAR kEventHasSignalHook = 0x01;

// Runs the event's hook, if it still has one. After the signal, outside the
// dispatcher lock; any IRQL up to DISPATCH_LEVEL.
void RunEventSignalHook(PRKEVENT event);

} // namespace kalix::nt

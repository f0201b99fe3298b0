// The engine state object: one per started device. It owns the shared area (transfer
// buffers, channel banks and the status block that clients map), the two status block
// mapping slots, the panel/period/removal event slots, the pending-error word, the
// child driver's period callback table and the engine itself.
//
// The engine is reached through ENGINE_STATE_ENGINE_OPS so that the state object does
// not depend on how the engine is started; the driver supplies the table at device start.
//
// Contexts:
// - EngineStateCreate / EngineStateStopNotification / EngineStateDestroy: PASSIVE_LEVEL,
//   Plug and Play paths of the device; never concurrently with each other.
// - Mapping: PASSIVE_LEVEL in the calling process (control requests), from any number of
//   processes at once. Each slot holds one mapping per process (up to
//   kEngineMappingsPerSlot processes); the mapping lock guards the tables only, and is
//   never held while a mapping is made or undone. Mappings remember their process and
//   are always undone attached to it, so stop and destroy may run on any system thread.
// - Event registration: PASSIVE_LEVEL in the calling process, under the event lock.
//   Event slots and the ASIO channels a client enabled remember the id of the process
//   that registered them, so what a process leaves behind can be released when it ends.
// - EngineStateSignalPeriodEvent, EngineStateCallPeriodCallbacks: IRQL <= DISPATCH_LEVEL
//   (completion paths), without a lock: event slots are single pointer stores, and a
//   callback entry's function and context are written while it is disabled.
//
// Memory: the object is nonpaged pool tagged Qel9; the shared area is untagged nonpaged
// pool of at least a page, so the status block can be mapped into a process.
#pragma once

#include <cstdint>

#include "platform/nt/event.h"
#include "platform/nt/mdl.h"
#include "platform/nt/pool.h"
#include "platform/nt/spinlock.h"
#include "shared/status_block.h"

struct ENGINE_STATE;
// The engine a device start made (the streaming engine); opaque to the state object.
struct STREAM_ENGINE;

// Period callbacks of the child driver: [direction 2][source 16][event 16], entry
// (d, a, e) at (d * 16 + a) * 16 + e, called as function(direction, event, context).
using ENGINE_PERIOD_CALLBACK = void (*)(ULONG direction, ULONG event, ULONGLONG context);
inline constexpr ULONG kEngineCallbackDirections = 2;
inline constexpr ULONG kEngineCallbackSources = 16;
inline constexpr ULONG kEngineCallbackEvents = 16;
inline constexpr ULONG kEngineCallbackCount =
    kEngineCallbackDirections * kEngineCallbackSources * kEngineCallbackEvents;
constexpr ULONG EngineCallbackIndex(ULONG direction, ULONG source, ULONG event) {
    return (direction * kEngineCallbackSources + source) * kEngineCallbackEvents + event;
}

inline constexpr ULONG kEngineStateTag = KX_TAG("Qel9");
inline constexpr ULONG kEngineSharedAreaBytes = 688224;
inline constexpr ULONG kEngineStatusBlockOffset = 0xA8000;
static_assert(kEngineStatusBlockOffset + kalix::kStatusBlockSize == kEngineSharedAreaBytes);

// How the state object starts, saves and stops the engine. engineContext is the
// ENGINE_STATE_SETUP value; *engine receives the engine.
struct ENGINE_STATE_ENGINE_OPS {
    // Device start on the zeroed shared area. On failure nothing of the engine remains.
    NTSTATUS(*start)
    (void* engineContext, ENGINE_STATE* state, UCHAR* sharedArea, kalix::StatusBlock* statusBlock,
     STREAM_ENGINE** engine);
    // Writes the current settings record to the registry.
    void (*saveSettings)(STREAM_ENGINE* engine);
    // Clears the engine's buffers and stops streaming.
    void (*stopAndClear)(STREAM_ENGINE* engine);
    // Tears the engine down and frees it.
    void (*teardown)(STREAM_ENGINE* engine);
    // Returns once no completion is inside a period hook that may still use an event it
    // read from a slot before the slot changed. May be null.
    void (*quiescePeriods)(STREAM_ENGINE* engine);
};

struct ENGINE_STATE_SETUP {
    const ENGINE_STATE_ENGINE_OPS* engineOps;
    void* engineContext;
    POOL_TYPE poolType;         // NonPagedPoolNx from Windows 8 on, NonPagedPool before
    ULONG mappingPriorityFlags; // MdlMappingNoExecute from Windows 8 on, else 0
};

// One status block mapping: the descriptor, the address in the process and the process
// (referenced) in which it must be undone. All empty when free.
struct ENGINE_STATE_MAPPING {
    PMDL mdl;
    PVOID userAddress;
    PEPROCESS process;
};

inline constexpr ULONG kEngineMappingsPerSlot = 16;

enum ENGINE_STATE_MAPPING_SLOT : ULONG { EngineMappingSlotA = 0, EngineMappingSlotB = 1 };
enum ENGINE_STATE_EVENT_SLOT : ULONG { EngineEventPanel = 0, EngineEventPeriod = 1, EngineEventRemoval = 2 };

struct ENGINE_STATE_CALLBACK {
    volatile LONG enabled;
    ENGINE_PERIOD_CALLBACK function;
    ULONGLONG context;
};

struct ENGINE_STATE {
    UCHAR* sharedArea;
    ULONG sharedAreaBytes;
    // One mapping per process in each slot; free entries are all empty.
    ENGINE_STATE_MAPPING mappingsB[kEngineMappingsPerSlot];
    kalix::StatusBlock* statusBlock;
    ENGINE_STATE_MAPPING mappingsA[kEngineMappingsPerSlot];
    // Guards mappingsA and mappingsB (entries are taken out under it and undone after).
    KSPIN_LOCK mappingLock;
    // Serialises the registrations of the event slots against each other (the period
    // paths read the slots without it). A synchronization event, signalled while free.
    KEVENT eventLock;
    // Serialises the control commands that change the engine's streaming state or talk
    // to the device (start, stop, reset, rate, latency, activation, settings, registers,
    // firmware). Never held while the caller's memory is read or written. A
    // synchronization event, signalled while free.
    KEVENT controlLock;
    // The single writer of the codec ring: senders of codec bytes take it in turn, so a
    // frame is never interleaved with another's. A synchronization event.
    KEVENT codecWriterLock;
    ENGINE_STATE_CALLBACK callbacks[kEngineCallbackCount];
    PVOID volatile panelEvent; // PKEVENT, referenced
    PVOID volatile periodEvent;
    PVOID volatile removalEvent;
    volatile LONG pendingError;
    STREAM_ENGINE* engine;
    // The process (id) whose registration each event slot holds; null when empty.
    HANDLE eventOwners[3];
    // The process (id) that enabled each ASIO channel [direction][channel]; null when none.
    HANDLE asioChannelOwners[2][16];
    // Kept from the setup.
    const ENGINE_STATE_ENGINE_OPS* engineOps;
    POOL_TYPE poolType;
    ULONG mappingPriorityFlags;
};

// Device start. STATUS_INSUFFICIENT_RESOURCES when the object or the shared area cannot
// be allocated; the engine's start status when it fails. On failure nothing remains and
// *state is null.
NTSTATUS EngineStateCreate(const ENGINE_STATE_SETUP* setup, ENGINE_STATE** state);
// Device stop, surprise removal or removal, before destruction: saves the settings,
// releases mapping slot B and signals the removal event if one is registered.
void EngineStateStopNotification(ENGINE_STATE* state);
// Stops the engine, releases both slots and every event reference, tears the engine
// down and frees everything of the object. Null is ignored.
void EngineStateDestroy(ENGINE_STATE* state);

// Maps the status block into the current process and records it as that process's
// mapping in `slot`, replacing (and undoing) the process's previous mapping of that slot;
// other processes' mappings stay. STATUS_INSUFFICIENT_RESOURCES when the descriptor or
// the mapping fails or the slot holds kEngineMappingsPerSlot other processes (the slot
// is then left as it was); STATUS_INVALID_PARAMETER for an unknown slot. *userAddress
// receives the address.
NTSTATUS EngineStateMapStatusBlock(ENGINE_STATE* state, ULONG slot, PVOID* userAddress);
// Undoes every mapping of the slot, each in the process that made it.
void EngineStateUnmapStatusBlock(ENGINE_STATE* state, ULONG slot);
// Undoes the slot's mapping of `processId` only; returns whether there was one.
BOOLEAN EngineStateUnmapStatusBlockOf(ENGINE_STATE* state, ULONG slot, HANDLE processId);
// The mapping handle (the descriptor's identity) and user address of `processId` in the
// slot; 0/null when it has none.
ULONGLONG EngineStateMappingHandle(ENGINE_STATE* state, ULONG slot, HANDLE processId);
PVOID EngineStateMappingAddress(ENGINE_STATE* state, ULONG slot, HANDLE processId);
// How many processes have a mapping in the slot.
ULONG EngineStateMappingCount(ENGINE_STATE* state, ULONG slot);

// The control lock and the codec writer lock (see their fields). PASSIVE_LEVEL.
void EngineStateLockControl(ENGINE_STATE* state);
void EngineStateUnlockControl(ENGINE_STATE* state);
void EngineStateLockCodecWriter(ENGINE_STATE* state);
void EngineStateUnlockCodecWriter(ENGINE_STATE* state);

// References the event behind the current process's `handle` (EVENT_MODIFY_STATE, user
// access checks) into `slot`, dropping the reference of the event it replaces, and
// records the current process as the slot's owner. A null handle empties the slot.
// When the handle cannot be referenced as an event the slot is emptied and that status
// returned. STATUS_INVALID_PARAMETER for an unknown slot.
NTSTATUS EngineStateRegisterEvent(ENGINE_STATE* state, ULONG slot, HANDLE handle);
// Empties the slot when its registration belongs to `processId`; returns whether it did.
BOOLEAN EngineStateReleaseEventOf(ENGINE_STATE* state, ULONG slot, HANDLE processId);
// The referenced event in a slot, or null (borrowed).
PKEVENT EngineStateEvent(const ENGINE_STATE* state, ULONG slot);
// Sets the period event if one is registered. IRQL <= DISPATCH_LEVEL.
void EngineStateSignalPeriodEvent(ENGINE_STATE* state);

// Reads and clears the pending-error word.
ULONG EngineStateTakePendingError(ENGINE_STATE* state);

// Stores callback entry (direction, source, event): disabled first, then function and
// context, then enabled when both are non-null. STATUS_INVALID_PARAMETER out of range.
NTSTATUS EngineStateSetCallback(ENGINE_STATE* state, ULONG direction, ULONG source, ULONG event,
                                ENGINE_PERIOD_CALLBACK function, ULONGLONG context);
// Calls the period entries of `direction` that are enabled, as function(direction,
// event, context): for source 0..5, capture (1) entries (1, a, 2) then (1, a, 6), playback
// (0) entries (0, a, 0) then (0, a, 6). Other entries stay registered but are not called.
void EngineStateCallPeriodCallbacks(ENGINE_STATE* state, ULONG direction);

// Shared buffers: nonpaged buffers that a client process sees through a mapping (the
// ASIO client's channel halves). The driver keeps one SHARED_BUFFER_TABLE for all its
// devices, with up to eight records found by a 64-bit key; buffers outlive device stops.
//
// Contexts: PASSIVE_LEVEL; create in the process that is to see the buffer. The table
// functions below do not lock: callers hold the table's lock around them (find, record,
// forget), and never while a buffer is made, mapped or released. Release may run in any
// process: the mapping is undone attached to the process that made it.
//
// Memory: records and buffers are nonpaged pool tagged Qel2; a buffer is rounded up to
// whole pages so it can be mapped.
#pragma once

#include "platform/nt/event.h"
#include "platform/nt/mdl.h"
#include "platform/nt/pool.h"

inline constexpr ULONG kSharedBufferTag = KX_TAG("Qel2");
inline constexpr ULONG kSharedBufferRecordCount = 8;

struct SHARED_BUFFER_RECORD {
    PMDL mdl;
    PVOID kernelAddress;
    PVOID userAddress;
    ULONGLONG key;
    PEPROCESS process; // referenced; where userAddress lives
    ULONG bytes;
};

struct SHARED_BUFFER_TABLE {
    SHARED_BUFFER_RECORD* records[kSharedBufferRecordCount];
    // Guards `records` between control requests and process ends: held for a look-up or
    // a change of places only. A synchronization event, signalled while free
    // (SharedBufferTableInitialize).
    KEVENT lock;
};

// Empty table, lock free.
void SharedBufferTableInitialize(SHARED_BUFFER_TABLE* table);
void SharedBufferLockTable(SHARED_BUFFER_TABLE* table);
void SharedBufferUnlockTable(SHARED_BUFFER_TABLE* table);

// Allocates a zeroed buffer of `bytes` (> 0), maps it into the current process and
// returns the record (not yet in a table). STATUS_INVALID_PARAMETER for 0 bytes;
// STATUS_INSUFFICIENT_RESOURCES when pool, descriptor or mapping fail (nothing remains).
NTSTATUS SharedBufferCreate(POOL_TYPE poolType, ULONG mappingPriorityFlags, ULONG bytes, ULONGLONG key,
                            SHARED_BUFFER_RECORD** record);
// Unmaps (in the owning process), frees the descriptor, the buffer and the record.
void SharedBufferRelease(SHARED_BUFFER_RECORD* record);

// The first record with `key`, or null.
SHARED_BUFFER_RECORD* SharedBufferFind(const SHARED_BUFFER_TABLE* table, ULONGLONG key);
// Puts the record in the first free place: STATUS_INSUFFICIENT_RESOURCES when all eight
// are taken (the record stays the caller's).
NTSTATUS SharedBufferRecord(SHARED_BUFFER_TABLE* table, SHARED_BUFFER_RECORD* record);
// Empties the place that holds `key` and returns its record (the caller releases it), or null.
SHARED_BUFFER_RECORD* SharedBufferForget(SHARED_BUFFER_TABLE* table, ULONGLONG key);
// The first record with `key` made by process `processId`, or null.
SHARED_BUFFER_RECORD* SharedBufferFindOwned(const SHARED_BUFFER_TABLE* table, ULONGLONG key,
                                            HANDLE processId);
// Whether a place is free for SharedBufferRecord.
BOOLEAN SharedBufferHasFreePlace(const SHARED_BUFFER_TABLE* table);
// Empties the place that holds exactly `record` (the caller releases it).
void SharedBufferForgetRecord(SHARED_BUFFER_TABLE* table, const SHARED_BUFFER_RECORD* record);
// Releases every record (driver unload).
void SharedBufferReleaseAll(SHARED_BUFFER_TABLE* table);

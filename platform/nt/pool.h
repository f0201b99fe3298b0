// The executive pool. Every block carries its tag, its pool type, its size and the
// driver that was running when it was allocated (kernel.h), so the kernel can report
// what is left over per tag and per driver.
//
// Verifier (always on), each a bugcheck:
// - zero-byte allocations and unknown pool types;
// - NonPagedPoolNx when the running Windows version predates 6.2, which has no
//   non-executable pool;
// - paged pool allocated or freed above APC_LEVEL, nonpaged above DISPATCH_LEVEL;
// - freeing a block twice, freeing a pointer that was never allocated (or nullptr),
//   freeing with a tag other than the one allocated with.
// New blocks are filled with a non-zero pattern (pool contents are undefined; code
// that needs zeroes must zero), freed blocks are poisoned and held back for a while
// so that a second free is recognised as such. Nonpaged blocks of a page or more have
// memory files of their own (a process can map them); freed ones are kept for reuse by
// later blocks of the same page count after their hold-back, and a write into one after
// its free is a bugcheck when it is reused. Pages once mapped into a process are never
// reused.
//
// Fault injection (verifier.h) can make an allocation fail: the call then returns
// nullptr exactly as when memory runs out.
//
// Needs a running kernel.
#pragma once

#include "platform/nt/irql.h"

enum POOL_TYPE : ULONG {
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolNx = 512,
};

// Builds a tag from its four characters as they read in a pool dump, first character
// in the low byte: KX_TAG("Qel5").
constexpr ULONG KX_TAG(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// The tag given to untagged allocations (ExAllocatePool).
constexpr ULONG KX_UNTAGGED = KX_TAG("None");

// nullptr when the memory is not available (or an injected failure). Blocks are
// aligned to 16 bytes. IRQL: <= DISPATCH_LEVEL for nonpaged, <= APC_LEVEL for paged.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
// `tag` must be the allocation's tag (0 skips the comparison, as ExFreePool does).
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// Writes a tag as its four characters ("Qel5"); non-printable bytes as '?'.
// `out` receives four characters and a terminating zero.
void KxTagText(ULONG tag, char out[5]);

// What the pool knows about a live block (false for anything else, e.g. an interior
// pointer or a freed block).
struct KxPoolBlockInfo {
    POOL_TYPE type;
    SIZE_T bytes;
    ULONG tag;
    const char* driver; // the running driver at allocation; nullptr for the kernel itself
};
bool KxPoolQuery(const void* block, KxPoolBlockInfo* info);

// Basic kernel types, lists, counted strings and memory helpers, as kernel-mode
// driver code expects them. Every declaration here is our own; sizes follow the
// 64-bit Windows data model (LONG and ULONG are 32 bits, WCHAR is UTF-16).
//
// Everything in this header may be called at any IRQL and needs no kernel running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using CHAR = char;
using CCHAR = int8_t;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = int32_t;
using ACCESS_MASK = ULONG;
using KPRIORITY = LONG;

using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PULONGLONG = ULONGLONG*;
using PULONG_PTR = ULONG_PTR*;
using PSIZE_T = SIZE_T*;
using PBOOLEAN = BOOLEAN*;
using PCHAR = CHAR*;
using PCSTR = const CHAR*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PHANDLE = HANDLE*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define UNREFERENCED_PARAMETER(p) ((void)(p))

constexpr USHORT MAXUSHORT = 0xFFFF;
constexpr ULONG MAXULONG = 0xFFFFFFFFu;
constexpr LONG MAXLONG = 0x7FFFFFFF;

constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}

// Processor mode of the caller a service acts for (KernelMode skips access checks).
using KPROCESSOR_MODE = CCHAR;
enum MODE : CCHAR { KernelMode = 0, UserMode = 1 };

// Generic and standard access rights.
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;

// 64-bit signed value with 32-bit halves (little-endian).
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

union ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8);

// ---- Doubly linked lists with a head entry (an empty list points at itself). ----

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

#define CONTAINING_RECORD(address, type, field)                                                              \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

inline void InitializeListHead(PLIST_ENTRY head) {
    head->Flink = head->Blink = head;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}

inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// Returns TRUE when the list is empty after the removal.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}

// The caller makes sure the list is not empty.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}

// ---- Memory helpers ----

inline void RtlZeroMemory(void* destination, SIZE_T length) {
    std::memset(destination, 0, length);
}
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
    std::memset(destination, fill, length);
}
// The ranges must not overlap; RtlMoveMemory allows overlap.
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
    std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
    std::memmove(destination, source, length);
}
// Number of leading bytes that are equal (length when the blocks match).
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
    const auto* pa = static_cast<const UCHAR*>(a);
    const auto* pb = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < length && pa[i] == pb[i]) {
        ++i;
    }
    return i;
}
inline bool RtlEqualMemory(const void* a, const void* b, SIZE_T length) {
    return std::memcmp(a, b, length) == 0;
}

// ---- Counted UTF-16 strings ----
// Length and MaximumLength are in bytes; Buffer need not be zero-terminated.

struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    WCHAR* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Counted 8-bit string (%Z in debug print).
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    CHAR* Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;

// A counted string over a literal: RTL_CONSTANT_STRING(u"Parameters").
template <size_t N> constexpr UNICODE_STRING RTL_CONSTANT_STRING(const WCHAR (&text)[N]) {
    static_assert(N >= 1 && N * sizeof(WCHAR) <= MAXUSHORT, "string literal too long for a UNICODE_STRING");
    return UNICODE_STRING{static_cast<USHORT>((N - 1) * sizeof(WCHAR)),
                          static_cast<USHORT>(N * sizeof(WCHAR)), const_cast<WCHAR*>(text)};
}

// Points `destination` at the zero-terminated `source` (or makes it empty for
// nullptr). A source longer than a UNICODE_STRING can count (32766 characters) is a
// bugcheck: it cannot be described without silently cutting it.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// Compares code units, ASCII letters folded when caseInsensitive. Returns <0, 0, >0.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Copies as much of source as fits into destination's buffer (destination->Length
// tells how much); a null source empties destination.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Appends; STATUS_BUFFER_TOO_SMALL (destination unchanged) when it does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);

// Debug print. Each line goes to the kernel log: the file "kernel.log" in the
// kernel's state folder (with time, level and driver) and an in-memory view that
// tests read (kernel.h: KxKernelLogLines, KxKernelLogContains) holding the text
// exactly as printed.
//
// Format: printf conversions, plus the kernel's wide forms: %ls, %ws and %S take a
// zero-terminated const WCHAR* (UTF-16), %lc/%wc/%C a WCHAR, %wZ a PCUNICODE_STRING,
// %I64d/%I64u/%I64x a 64-bit integer. %n is refused (printed as text, not executed).
// Messages are not truncated. A message is split at '\n' into lines; the final line
// needs no '\n'.
//
// Levels above the kernel's debug level (KxKernelConfig::debugLevel) are dropped;
// level values above 31 are masks, as on Windows (the lowest set bit is the level).
//
// Any IRQL (the log takes a short lock). Needs a running kernel.
#pragma once

#include "platform/nt/ntdef.h"

// Component identifiers (our own numbering).
constexpr ULONG DPFLTR_DEFAULT_ID = 101;
constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
constexpr ULONG DPFLTR_IHVVIDEO_ID = 78;
constexpr ULONG DPFLTR_IHVAUDIO_ID = 79;
constexpr ULONG DPFLTR_IHVNETWORK_ID = 80;
constexpr ULONG DPFLTR_IHVBUS_ID = 82;

constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
constexpr ULONG DPFLTR_INFO_LEVEL = 3;
constexpr ULONG DPFLTR_MASK = 0x80000000;

// Returns STATUS_SUCCESS (as ULONG).
ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...);
// DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, ...).
ULONG DbgPrint(const char* format, ...);

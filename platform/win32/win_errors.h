// Win32 error codes and HRESULT values returned by the registry calls, the file streams
// and the XML reader and writer of the user-mode platform layer. Win32 errors and the
// HRESULTs built from them carry their Windows values, so a message that prints a code
// shows what the program would show on Windows.
#pragma once

#include "platform/win32/win_types.h"
// ERROR_SUCCESS, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE and
// ERROR_INVALID_PARAMETER are declared once, with the window manager's codes.
#include "platform/win32/win_user_errors.h"

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
    return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                            : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Structured storage: an operation the stream was not opened for.
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);

// XML reader and writer failures.
constexpr HRESULT MX_E_ENCODING = static_cast<HRESULT>(0xC00CEE02u);
constexpr HRESULT WC_E_SYNTAX = static_cast<HRESULT>(0xC00CEE2Du);
constexpr HRESULT WC_E_NAMECHARACTER = static_cast<HRESULT>(0xC00CEE25u);
constexpr HRESULT WC_E_XMLCHARACTER = static_cast<HRESULT>(0xC00CEE2Bu);
constexpr HRESULT WC_E_UNDECLAREDENTITY = static_cast<HRESULT>(0xC00CEE3Du);
constexpr HRESULT WC_E_DTDPROHIBITED = static_cast<HRESULT>(0xC00CEE3Au);
constexpr HRESULT WR_E_INVALIDACTION = static_cast<HRESULT>(0xC00CEF0Au);

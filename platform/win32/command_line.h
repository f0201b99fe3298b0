// CommandLineToArgvW: splits a command line into arguments by the Windows rules, for
// programs that take their arguments the Windows way (GetCommandLineW).
//
// - The program name (first argument) ends at the first space or tab; when it starts
//   with a double quote it runs to the next double quote, taken literally (no
//   backslash rules). A line that starts with white space has an empty program name.
// - Every later argument is separated by spaces and tabs outside double quotes:
//   2n backslashes followed by a double quote give n backslashes, and the quote opens
//   or closes a quoted part; 2n+1 backslashes followed by a double quote give n
//   backslashes and a literal quote; backslashes not followed by a quote are literal.
//   Inside a quoted part, two double quotes give one literal quote and end the quoted
//   part.
// - An empty (or null) line gives one argument: the path of the running program.
//
// Returns an array of *pNumArgs strings (followed by a null entry) in one block that the
// caller frees with one LocalFree; null with the last error set when pNumArgs is null
// (ERROR_INVALID_PARAMETER) or memory runs out (ERROR_NOT_ENOUGH_MEMORY). Any thread.
#pragma once

#include "platform/win32/win_types.h"

using HLOCAL = void*;

LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
// Frees a block returned by CommandLineToArgvW; returns null. Null is accepted.
HLOCAL LocalFree(HLOCAL hMem);

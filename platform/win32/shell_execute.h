// Starting programs the way the shell does (ShellExecute with no verb, "open"), for the
// programs of this install.
//
// A file name without a folder that ends in ".exe" names a program of this install: the
// program in the install's program folder whose name equals the name without ".exe",
// compared without regard to ASCII case ("KALIX16Pan.exe" starts Kalix16Pan). The program
// folder is $KALIX16_PROGRAMS when set, else the "bin" folder beside the folder that
// holds the user-mode layer (the build's bin/ beside lib/). Any other file name is a path
// to an executable file. Parameters are split on white space; the program starts in
// `directory` (null: the caller's), with the caller's environment and its state folder
// ($KALIX16_STATE), and runs on its own: nothing waits for it.
//
// Results as on the platform: a value above 32 on success; otherwise SE_ERR_FNF when no
// such program exists (GetLastError ERROR_FILE_NOT_FOUND), SE_ERR_ACCESSDENIED when it
// cannot be run, SE_ERR_NOASSOC for a verb other than null or "open".
#pragma once

#include <string>

#include "platform/win32/win_types.h"

constexpr INT_PTR SE_ERR_FNF = 2;
constexpr INT_PTR SE_ERR_ACCESSDENIED = 5;
constexpr INT_PTR SE_ERR_OOM = 8;
constexpr INT_PTR SE_ERR_NOASSOC = 31;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

HINSTANCE ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        INT showCommand);

// The program folder described above.
std::string KxProgramFolder();

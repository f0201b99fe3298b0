// SECURITY_ATTRIBUTES, which Win32 creation calls accept. Security descriptors are not
// modelled: the calls here accept the structure and ignore it.
#pragma once

#include "platform/win32/win_types.h"

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

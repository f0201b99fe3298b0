// The pool type and user-mapping flag of every nonpaged allocation and user mapping
// Kalix16Drv makes, chosen once at driver entry from the running Windows version:
// NonPagedPoolNx and MdlMappingNoExecute from Windows 8 (6.2) on, NonPagedPool and no
// flag before.
//
// Contexts: KalixChoosePool runs in DriverEntry only, before any device exists; the
// readers run at any IRQL afterwards.
#pragma once

#include "platform/nt/ntbase.h"

void KalixChoosePool();
POOL_TYPE KalixPoolType();
ULONG KalixMappingFlags();

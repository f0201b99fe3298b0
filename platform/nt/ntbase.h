// The kernel substitute's base services in one include: types and status values,
// IRQL, spin locks and interlocked operations, pool, events and waits, time, system
// threads and handles, debug print, version, bugchecks, the kernel object and the
// verifier's fault injection.
#pragma once

#include "platform/nt/bugcheck.h"
#include "platform/nt/debug.h"
#include "platform/nt/event.h"
#include "platform/nt/handles.h"
#include "platform/nt/interlocked.h"
#include "platform/nt/irql.h"
#include "platform/nt/kernel.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"
#include "platform/nt/pool.h"
#include "platform/nt/spinlock.h"
#include "platform/nt/thread.h"
#include "platform/nt/time.h"
#include "platform/nt/verifier.h"
#include "platform/nt/version.h"

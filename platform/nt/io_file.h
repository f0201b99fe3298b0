// File objects: what a process opens on a device, as drivers see it.
//
// Opening a device (process_io.h) makes a FILE_OBJECT and sends IRP_MJ_CREATE for it
// to the top of the device's stack; every later request of that open carries the same
// file object in its stack location. When the process closes its handle the driver
// gets IRP_MJ_CLEANUP, and IRP_MJ_CLOSE when the last reference to the object goes
// (at once, unless a driver holds a reference of its own); a handle left open at
// process exit is closed the same way. A file object is a kernel object (handles.h):
// a driver that keeps one with ObReferenceObject releases it at PASSIVE_LEVEL, since
// its last release sends IRP_MJ_CLOSE (a bugcheck otherwise).
//
// A device that was deleted (IoDeleteDevice) while files on it were open gets no more
// requests: new requests on those files fail with STATUS_DELETE_PENDING, and their
// cleanup and close are not sent (the driver has already torn the device down).
#pragma once

#include "platform/nt/file_access.h"
#include "platform/nt/handles.h"
#include "platform/nt/object.h"

// Objects of this type are FILE_OBJECTs (the body drivers see).
extern POBJECT_TYPE* IoFileObjectType;

// Parameters.Create.SecurityContext of IRP_MJ_CREATE.
struct IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
};
using PIO_SECURITY_CONTEXT = IO_SECURITY_CONTEXT*;

// Parameters.Create.Options: the disposition in the high byte, the options below it.
constexpr ULONG FILE_OPEN = 0x00000001;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// FILE_OBJECT::Flags.
constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;
constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;

// Kernel objects and the kernel handle table.
//
// A kernel object is a pool block with a small header before the body the caller
// sees: its type and a reference count. The object is deleted (its type's delete
// procedure runs, then the memory returns to the pool) when the last reference goes.
// Each open handle holds one reference. Kernel handles live in one table and carry
// the kernel-handle bit, as on Windows; they are valid only for KernelMode callers.
// Handles without that bit belong to a user process; a resolver installed by the
// process layer (KxSetUserHandleResolver) looks them up.
//
// IRQL: ObReferenceObject/ObDereferenceObject at <= DISPATCH_LEVEL (a delete
// procedure then runs at the caller's IRQL); ObReferenceObjectByHandle at <= APC_LEVEL;
// creating and closing handles at PASSIVE_LEVEL.
// Referencing or dereferencing something that is not an object, or closing a kernel
// handle that is not open, is a bugcheck. Needs a running kernel.
#pragma once

#include "platform/nt/event.h"
#include "platform/nt/irql.h"
#include "platform/nt/ntstatus.h"

struct OBJECT_TYPE; // defined by KxCreateObjectType
using POBJECT_TYPE = OBJECT_TYPE*;

// Object types of this kernel, in the Windows spelling (callers pass *PsThreadType).
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType; // body is a KEVENT

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Takes a reference on the object behind `handle` into *object.
// type: nullptr accepts any type, otherwise STATUS_OBJECT_TYPE_MISMATCH when it differs.
// STATUS_INVALID_HANDLE for a handle that is not open, or a kernel handle used with
// UserMode. Kernel handles are not access-checked (only KernelMode reaches them);
// user handles are checked by the process layer's resolver.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation);
// Returns the new count (Windows returns LONG_PTR).
LONG_PTR ObReferenceObject(PVOID object);
LONG_PTR ObDereferenceObject(PVOID object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

// Closes a kernel handle: drops its reference. PASSIVE_LEVEL. A kernel handle that
// is not open is a bugcheck (INVALID_KERNEL_HANDLE); any other value returns
// STATUS_INVALID_HANDLE.
NTSTATUS ZwClose(HANDLE handle);

// ---- For the substitute's own object kinds (registry keys, process-owned events) ----

// Creates a type with a static lifetime; `deleteObject` (may be nullptr) runs once
// when the last reference to an object of this type goes, before the memory is
// freed. `tag` is the pool tag of its objects.
POBJECT_TYPE KxCreateObjectType(const char* name, ULONG tag, void (*deleteObject)(PVOID body));
const char* KxObjectTypeName(POBJECT_TYPE type);
// Allocates a zeroed body of `bodyBytes` in nonpaged pool with one reference.
// STATUS_INSUFFICIENT_RESOURCES when the pool fails. IRQL <= DISPATCH_LEVEL.
NTSTATUS KxCreateObject(POBJECT_TYPE type, SIZE_T bodyBytes, PVOID* body);
// The type of an object (a bugcheck when `body` is not one).
POBJECT_TYPE KxObjectType(PVOID body);
// Opens a kernel handle to the object (takes a reference). PASSIVE_LEVEL.
NTSTATUS KxCreateKernelHandle(PVOID body, ACCESS_MASK grantedAccess, PHANDLE handle);
bool KxIsKernelHandle(HANDLE handle);
// Open kernel handles (leak checks in tests).
SIZE_T KxKernelHandleCount();

// A referenced event object (type *ExEventObjectType) with no handle yet.
NTSTATUS KxCreateEventObject(EVENT_TYPE type, BOOLEAN initialState, PKEVENT* event);

// Resolves a user-process handle to a referenced object, with the same results as
// ObReferenceObjectByHandle. Installed by the process layer; nullptr uninstalls.
using KxUserHandleResolver = NTSTATUS (*)(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                                          KPROCESSOR_MODE mode, PVOID* object,
                                          POBJECT_HANDLE_INFORMATION handleInformation);
void KxSetUserHandleResolver(KxUserHandleResolver resolver);

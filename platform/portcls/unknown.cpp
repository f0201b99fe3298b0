// The reference-counted base of Port Class objects and their pool allocation.
#include <cstring>

#include "platform/portcls/portcls.h"

CUnknown::CUnknown(PUNKNOWN outerUnknown) : outer_(outerUnknown) {}

CUnknown::~CUnknown() = default;

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    (void)iid;
    if (object != nullptr) {
        *object = nullptr;
    }
    return STATUS_INVALID_PARAMETER;
}

// The count changes atomically. The returned value is only a snapshot once other threads hold
// references.
ULONG CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&references_));
}

ULONG CUnknown::NonDelegatingRelease() {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) {
        // The object must have come from the pool operator new below, because delete frees through
        // ExFreePoolWithTag.
        delete this;
    }
    return static_cast<ULONG>(left);
}

// When aggregated, the Outer methods forward to the outer object. Otherwise they use this object's
// own non-delegating methods.
NTSTATUS CUnknown::OuterQueryInterface(REFIID iid, PVOID* object) {
    return outer_ != nullptr ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
}

ULONG CUnknown::OuterAddRef() {
    return outer_ != nullptr ? outer_->AddRef() : NonDelegatingAddRef();
}

ULONG CUnknown::OuterRelease() {
    return outer_ != nullptr ? outer_->Release() : NonDelegatingRelease();
}

void* CUnknown::operator new(size_t bytes, POOL_TYPE poolType, ULONG tag) noexcept {
    void* block = ExAllocatePoolWithTag(poolType, bytes, tag);
    if (block != nullptr) {
        // The block is zero-filled before the constructor runs, so members without initialisers
        // start at zero.
        std::memset(block, 0, bytes);
    }
    return block;
}

void CUnknown::operator delete(void* object) noexcept {
    if (object != nullptr) {
        ExFreePoolWithTag(object, 0);
    }
}

// The language calls this matching placement delete if a constructor exits by exception after the
// placement new.
void CUnknown::operator delete(void* object, POOL_TYPE, ULONG) noexcept {
    CUnknown::operator delete(object);
}

// The topology miniport: tells Windows what endpoint a pair is. It keeps its port for its
// whole life and has no controls of its own.
#include "wdm/adapter.h"
#include "wdm/miniport_common.h"
#include "wdm/topology_description.h"

namespace {

class CMiniportTopology : public CUnknown, public IMiniportTopology {
public:
    CMiniportTopology() : CUnknown(nullptr) {}
    // Drops the port reference Init took; if Init never ran, port_ is still nullptr.
    ~CMiniportTopology() override { WdmReleaseInterface(port_); }
    KX_IMP_UNKNOWN()

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        if (object == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *object = nullptr;
        if (iid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(static_cast<IMiniportTopology*>(this));
        } else if (iid == IID_IMiniport) {
            *object = static_cast<IMiniport*>(this);
        } else if (iid == IID_IMiniportTopology) {
            *object = static_cast<IMiniportTopology*>(this);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }

    // Keeps no reference and returns STATUS_INVALID_PARAMETER when the adapter yields no engine
    // interface or the port is missing. Otherwise the interface's ChildIndex decides which
    // description GetDescription returns, and the port reference is held until the destructor.
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override {
        (void)resourceList;
        const kalix::DirectCallInterface* engine = WdmInterfaceOf(unknownAdapter);
        if (engine == nullptr || port == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        streamIndex_ = engine->ChildIndex;
        port_ = port;
        port_->AddRef();
        return STATUS_SUCCESS;
    }

    // The returned pointer is a shared constant from WdmTopologyDescription, picked by the index
    // Init stored.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        if (description == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *description = WdmTopologyDescription(streamIndex_);
        return STATUS_SUCCESS;
    }

    NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override {
        (void)pinId;
        (void)dataRange;
        (void)matchingDataRange;
        (void)outputBufferLength;
        (void)resultantFormat;
        (void)resultantFormatLength;
        // Every pin gets STATUS_NOT_IMPLEMENTED, so the port's default handling does the data
        // intersection.
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    PPORTTOPOLOGY port_ = nullptr;
    // Set once by Init; stays 0 until Init runs.
    ULONG streamIndex_ = 0;
};

} // namespace

// Builds the object through WdmNewMiniport and hands it out as its IMiniportTopology.
NTSTATUS WdmCreateTopologyMiniport(PUNKNOWN* unknown, POOL_TYPE poolType) {
    return WdmNewMiniport<CMiniportTopology, IMiniportTopology>(unknown, poolType);
}

// Master DMA channels over the DMA adapter of the bus below the adapter device (the
// standard bus interface): common buffers for a miniport's streams.
#include "platform/portcls/portcls_internal.h"

namespace {

// Holds one DMA adapter reference, returned in the destructor, and at most one common buffer.
// allocated_ is the size the buffer was allocated with, and size_ is the part in use, which
// SetBufferSize can shrink without changing allocated_.
class CDmaChannel : public CUnknown, public IDmaChannel {
public:
    CDmaChannel(PUNKNOWN outer, PDMA_ADAPTER adapter, ULONG maximumLength)
        : CUnknown(outer), adapter_(adapter), maximumLength_(maximumLength) {}
    ~CDmaChannel() override {
        // The buffer is freed while the adapter is still held, because the free goes through that
        // adapter.
        FreeBuffer();
        adapter_->DmaOperations->PutDmaAdapter(adapter_);
    }
    KX_IMP_UNKNOWN()

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        // *object is cleared before the IID test, so an unknown IID leaves it nullptr; only a
        // matched interface gains a reference.
        if (object == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *object = nullptr;
        if (iid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(this);
        } else if (iid == IID_IDmaChannel) {
            *object = static_cast<IDmaChannel*>(this);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }

    NTSTATUS AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS constraint) override {
        (void)constraint;
        // A maximumLength_ of 0 puts no upper limit on the size; constraint is not used.
        if (bufferSize == 0 || (maximumLength_ != 0 && bufferSize > maximumLength_)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Any earlier buffer is freed first, so a failed allocation leaves the channel with no
        // buffer.
        FreeBuffer();
        // FALSE asks for a buffer that is not cached. FreeBuffer passes the same FALSE together
        // with allocated_, physical_ and buffer_.
        buffer_ = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, bufferSize, &physical_, FALSE);
        if (buffer_ == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        allocated_ = bufferSize;
        size_ = bufferSize;
        return STATUS_SUCCESS;
    }
    void FreeBuffer() override {
        if (buffer_ != nullptr) {
            adapter_->DmaOperations->FreeCommonBuffer(adapter_, allocated_, physical_, buffer_, FALSE);
        }
        buffer_ = nullptr;
        allocated_ = 0;
        size_ = 0;
    }
    ULONG TransferCount() override { return size_; }
    ULONG MaximumBufferSize() override { return maximumLength_; }
    ULONG AllocatedBufferSize() override { return allocated_; }
    ULONG BufferSize() override { return size_; }
    void SetBufferSize(ULONG bufferSize) override {
        // Sizes above the allocated size are ignored and size_ stays as it was: with 4096
        // allocated, 8192 does nothing and 1024 sets 1024.
        if (bufferSize <= allocated_) {
            size_ = bufferSize;
        }
    }
    PVOID SystemAddress() override { return buffer_; }
    PHYSICAL_ADDRESS PhysicalAddress() override { return physical_; }
    PDMA_ADAPTER GetAdapterObject() override { return adapter_; }

private:
    PDMA_ADAPTER adapter_;
    ULONG maximumLength_;
    PVOID buffer_ = nullptr;
    PHYSICAL_ADDRESS physical_{};
    ULONG allocated_ = 0;
    ULONG size_ = 0;
};

// The standard bus interface of the stack below the adapter device.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT device, BUS_INTERFACE_STANDARD* bus) {
    // The query goes to the top of the stack so every driver in it can answer. The reference from
    // IoGetAttachedDeviceReference is dropped on both paths.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = KxBuildPnpIrp(top, IRP_MN_QUERY_INTERFACE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The parameters go in the next stack location, which is the one the called driver reads.
    auto& query = IoGetNextIrpStackLocation(irp)->Parameters.QueryInterface;
    query.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
    query.Size = sizeof(BUS_INTERFACE_STANDARD);
    query.Version = 1;
    query.Interface = reinterpret_cast<PINTERFACE>(bus);
    query.InterfaceSpecificData = nullptr;
    const NTSTATUS status = KxCallDriverAndWait(top, irp);
    // This code frees the IRP it built once KxCallDriverAndWait returns.
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

} // namespace

NTSTATUS CPort::NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                    PRESOURCELIST resourceList, BOOLEAN scatterGather,
                                    BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses, BOOLEAN ignoreCount,
                                    DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed, ULONG maximumLength,
                                    ULONG dmaPort) {
    (void)resourceList;
    if (dmaChannel == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *dmaChannel = nullptr;
    // Without device_ there is no stack to query.
    if (device_ == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    BUS_INTERFACE_STANDARD bus{};
    NTSTATUS status = QueryBusInterface(device_, &bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A successful query can still come back without GetDmaAdapter.
    if (bus.GetDmaAdapter == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = scatterGather;
    description.Dma32BitAddresses = dma32BitAddresses;
    description.Dma64BitAddresses = dma64BitAddresses;
    description.IgnoreCount = ignoreCount;
    description.InterfaceType = PNPBus;
    description.DmaWidth = dmaWidth;
    description.DmaSpeed = dmaSpeed;
    description.MaximumLength = maximumLength;
    description.DmaPort = dmaPort;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, &description, &mapRegisters);
    // The bus interface is dropped as soon as the adapter is obtained; the channel keeps only the
    // adapter.
    if (bus.InterfaceDereference != nullptr) {
        bus.InterfaceDereference(bus.Context);
    }
    if (adapter == nullptr || adapter->DmaOperations == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* channel = new (poolType, kPcTagDma) CDmaChannel(outerUnknown, adapter, maximumLength);
    // If the channel cannot be allocated, the adapter reference is returned here, since no
    // destructor will run.
    if (channel == nullptr) {
        adapter->DmaOperations->PutDmaAdapter(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference belongs to the caller. outerUnknown, when given, goes to CUnknown as the
    // outer object.
    channel->NonDelegatingAddRef();
    *dmaChannel = channel;
    return STATUS_SUCCESS;
}

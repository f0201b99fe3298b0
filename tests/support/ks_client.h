// A kernel-side kernel-streaming client for tests: opens the filter behind a device
// interface link (or a pin on it), sends property requests and closes, as a kernel
// component of the audio stack would. Requests are IRPs built here and sent to the top of
// the filter's device stack; each call waits for its request. PASSIVE_LEVEL, on a test's
// thread, while the device is present.
#pragma once

#include <string>
#include <vector>

#include "platform/nt/ntkernel.h"
#include "platform/portcls/ks.h"

namespace kalix::ks_client {

class KsFile {
public:
    KsFile() = default;
    ~KsFile() { Close(); }
    KsFile(const KsFile&) = delete;
    KsFile& operator=(const KsFile&) = delete;

    // Opens the filter (empty `pinBytes`) or a pin: "\<reference string>" of the link,
    // then for a pin "\<KSSTRING_Pin>\" and the connect structure with its format.
    NTSTATUS Open(const std::u16string& link, const std::vector<UCHAR>& pinBytes = {});
    // IRP_MJ_CLOSE when open.
    void Close();
    // Forgets the open file without a close (its device went away and closed it).
    void Abandon();
    bool IsOpen() const { return device_ != nullptr; }

    // IOCTL_KS_PROPERTY with `request` (a KSPROPERTY, KSP_PIN or KSP_NODE and what
    // follows) and `value` as the value buffer; *information gets the request's.
    NTSTATUS Property(const void* request, ULONG requestBytes, void* value, ULONG valueBytes,
                      ULONG_PTR* information = nullptr);
    // Any device-control code with METHOD_NEITHER buffers.
    NTSTATUS Control(ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                     ULONG_PTR* information = nullptr);

    // Pin requests: KSPROPERTY_CONNECTION_STATE and _DATAFORMAT sets, the position.
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS SetFormat(const KSDATAFORMAT* format);
    NTSTATUS Position(KSAUDIO_POSITION* position);

    PDEVICE_OBJECT Device() const { return device_; }
    PFILE_OBJECT File() { return &file_; }

private:
    NTSTATUS Send(UCHAR major, ULONG code, const void* input, ULONG inputBytes, void* output,
                  ULONG outputBytes, ULONG_PTR* information);

    PDEVICE_OBJECT device_ = nullptr;
    FILE_OBJECT file_{};
    std::u16string name_;
};

// One stream request on a pin, sent without waiting: a write plays `bytes` at `data`, a
// read fills up to `bytes` there. The buffer and the pin must outlive the request; the
// destructor cancels a request still pending and waits for it.
class StreamRequest {
public:
    StreamRequest(KsFile& pin, bool write, void* data, ULONG bytes);
    ~StreamRequest();
    StreamRequest(const StreamRequest&) = delete;
    StreamRequest& operator=(const StreamRequest&) = delete;

    // STATUS_PENDING until it completes.
    NTSTATUS Status() const;
    bool Completed() const { return Status() != STATUS_PENDING; }
    ULONG_PTR Information() const;
    // The header as the driver left it (DataUsed of a read).
    const KSSTREAM_HEADER& Header() const { return header_; }
    // IoCancelIrp; waits until it completes.
    void Cancel();
    // Waits until it completes (it must be on its way: the caller steps the device first).
    NTSTATUS Wait();

private:
    static NTSTATUS Done(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    PIRP irp_ = nullptr;
    KSSTREAM_HEADER header_{};
    KEVENT done_{};
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
};

// The bytes a pin create carries after the marker: KSPIN_CONNECT for `pinId`, then
// `format` (FormatSize bytes).
std::vector<UCHAR> PinConnect(ULONG pinId, const KSDATAFORMAT* format);

// Property requests.
KSPROPERTY Get(const GUID& set, ULONG id);
KSP_PIN GetPin(ULONG id, ULONG pinId);
KSP_NODE NodeRequest(const GUID& set, ULONG id, ULONG flags, ULONG nodeId);

// The reference string part of a link ("QEL_Wave1").
std::u16string ReferenceOf(const std::u16string& link);

} // namespace kalix::ks_client

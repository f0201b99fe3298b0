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

private:
    NTSTATUS Send(UCHAR major, ULONG code, const void* input, ULONG inputBytes, void* output,
                  ULONG outputBytes, ULONG_PTR* information);

    PDEVICE_OBJECT device_ = nullptr;
    FILE_OBJECT file_{};
    std::u16string name_;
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

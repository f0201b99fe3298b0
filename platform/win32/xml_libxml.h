// What the XML reader and writer share about libxml2 (internal to platform/win32).
#pragma once

#include "platform/win32/file_stream.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

// libxml2 must be initialised once before threads use it concurrently.
inline void KxInitializeLibxml() {
    static const bool initialized = (xmlInitParser(), true);
    static_cast<void>(initialized);
}

// The stream behind an input or output object: S_OK with one reference, or
// E_NOINTERFACE when the object is not a stream.
inline HRESULT KxQuerySequentialStream(IUnknown* object, ISequentialStream** stream) {
    void* found = nullptr;
    if (FAILED(object->QueryInterface(IID_ISequentialStream, &found))) {
        *stream = nullptr;
        return E_NOINTERFACE;
    }
    *stream = static_cast<ISequentialStream*>(found);
    return S_OK;
}

// libxml2 reports some failures (encodings, input and output, writer misuse) to the
// calling thread's handlers rather than to the reader's, and by default prints them on
// standard error. While a scope lives, they go to `handler` (nowhere when null); the
// thread's previous handlers come back at its end.
class KxLibxmlErrorScope {
public:
    KxLibxmlErrorScope(void* context, xmlStructuredErrorFunc handler)
        : structured_(xmlStructuredError), structuredContext_(xmlStructuredErrorContext),
          generic_(xmlGenericError), genericContext_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(context, handler != nullptr ? handler : IgnoreStructured);
        xmlSetGenericErrorFunc(nullptr, IgnoreGeneric);
    }
    ~KxLibxmlErrorScope() {
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
        xmlSetGenericErrorFunc(genericContext_, generic_);
    }
    KxLibxmlErrorScope(const KxLibxmlErrorScope&) = delete;
    KxLibxmlErrorScope& operator=(const KxLibxmlErrorScope&) = delete;

private:
    static void IgnoreStructured(void*, xmlErrorPtr) {}
    static void IgnoreGeneric(void*, const char*, ...) {}

    xmlStructuredErrorFunc structured_;
    void* structuredContext_;
    xmlGenericErrorFunc generic_;
    void* genericContext_;
};

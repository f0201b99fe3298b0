// The settings document: the XML file in which users keep the sample rate, the USB
// transfer buffer count, the latency and, per hardware output port, its source port
// and volume. Written and read by the command-line tool (SAVE/LOAD XML) and by the
// control panel's save and load commands, on their own thread (one call at a time per
// object).
//
// Every operation prints its progress and failures as fixed English texts on the
// console given at construction (standard output in the programs). Nothing throws.
#pragma once

#include "platform/win32/win_types.h"
#include "shared/settings_record.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

class IXmlReader;

namespace kalix {

// Attribute slots filled by a lookup: at most this many attributes of an element are
// examined.
inline constexpr std::size_t kDocumentAttributeSlots = 12;
using DocumentAttributes = std::array<std::u16string, kDocumentAttributeSlots>;

class SettingsDocument {
public:
    explicit SettingsDocument(std::FILE* console = stdout);

    // Writes the document to a new file beside `path` and, once it is complete and on
    // its device, renames it over `path` (an old file there is replaced whole or not at
    // all): three comments,
    // then "device" (name "KALIX16", sample_rate, irp_buffer, latency) holding three
    // comments, one "port" (id, source_port_id, volume) per port with a separate end
    // tag, and the first note again. Volumes are written as given, whatever the mute
    // flags. Returns S_OK or the first failing HRESULT (printed with the failing
    // call's name); E_INVALIDARG for no ports or missing arrays (nothing written).
    HRESULT Write(LPCWSTR path, UINT portCount, const BYTE volumes[], const int32_t sources[],
                  UINT sampleRate, UINT irpBuffers, UINT latency);

    // Reads the file and looks for the first element named `element` that
    // matches:
    // - firstMatchOnly: the element has an attribute named keyAttribute, which is then
    //   in names[0] / values[0] (keyValue is not used);
    // - otherwise: among its first 12 attributes (in document order, into the slots)
    //   one is named keyAttribute with the value keyValue.
    // The slots are emptied before each element's attributes are collected, so they
    // hold only the reported element's. Returns S_OK found, S_FALSE not found, or the
    // failure (a file that cannot be opened, a document that is not well-formed or has
    // a DOCTYPE: the reader's failure).
    HRESULT Find(LPCWSTR path, LPCWSTR element, LPCWSTR keyAttribute, LPCWSTR keyValue, BOOL firstMatchOnly,
                 DocumentAttributes& names, DocumentAttributes& values);

    // Reads the document into `record`, which the caller has filled beforehand (from
    // GetSettings): only the fields the document names change; bad numbers store their
    // fallbacks (44100, 4, 256; ports 0). A port volume of 0 sets the channel's mute
    // flag, any other clears it. FALSE, with the record untouched, when the device
    // name is not "KALIX16" or the file cannot be read as a whole (missing, not
    // well-formed, truncated, with a DOCTYPE). Callers normalise the record afterwards.
    BOOL Read(LPCWSTR path, SettingsRecord& record);

    // Decimal text (leading white space skipped, optional sign, read up to the first
    // character that cannot continue the number) within min..max into value. Otherwise
    // prints "Invalid argument: <text>" (no digits at all) or "Value out of range (
    // min,max) Value: <text>" (numbers beyond 32 bits included), returns FALSE and leaves
    // value as it was.
    BOOL ParseNumber(LPCWSTR text, int& value, int min, int max);

private:
    // The document into the file at path (created or truncated), flushed to its device.
    HRESULT WriteWhole(LPCWSTR path, UINT portCount, const BYTE volumes[], const int32_t sources[],
                       UINT sampleRate, UINT irpBuffers, UINT latency);
    // Reads the file at path whole into *bytes; the failure, printed, otherwise.
    HRESULT ReadWhole(LPCWSTR path, std::string* bytes);
    // Find over a document's bytes.
    HRESULT FindIn(const std::string& bytes, LPCWSTR element, LPCWSTR keyAttribute, LPCWSTR keyValue,
                   BOOL firstMatchOnly, DocumentAttributes& names, DocumentAttributes& values);
    HRESULT CollectAttributes(IXmlReader* reader, LPCWSTR keyAttribute, LPCWSTR keyValue, BOOL firstMatchOnly,
                              DocumentAttributes& names, DocumentAttributes& values);
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintFailure(const char* what, HRESULT hr);
    void PrintPair(const std::u16string& name, const std::u16string& value);
    BOOL Refuse(HRESULT hr);

    std::FILE* console_;
};

} // namespace kalix

/*
 * Reads and writes the XML settings document through XmlLite. Write builds the document in a
 * temporary file through WriteWhole and renames it over the target. Read loads the file once
 * through ReadWhole, then runs a series of FindIn lookups over those bytes; each lookup is a fresh
 * XmlReader over a DocumentBytesStream, and CollectAttributes fills the attribute slots of the
 * element that matches. Read applies the looked-up values to a copy of the record and stores it
 * only at the end, with ParseNumber turning each attribute text into a bounded integer. Progress
 * and failures go to the console stream through Print.
 */
#include "devctl/settings_document.h"

#include "platform/text/utf.h"
#include "platform/win32/com_object.h"
#include "platform/win32/file_stream.h"
#include "platform/win32/win_errors.h"
#include "platform/win32/xml_lite.h"

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string_view>
#include <system_error>

namespace kalix {

namespace {

constexpr int kDefaultSampleRate = 44100;

// Reinterprets the HRESULT's bits as unsigned, so a failure code prints as eight hex digits with
// its high bit set rather than sign-extended.
unsigned long Code(HRESULT hr) {
    return static_cast<unsigned long>(static_cast<uint32_t>(hr));
}

// std::to_string yields only ASCII digits and a minus sign, so widening each char to char16_t is
// exact; for example, 7 becomes u"7".
std::u16string Decimal(long long number) {
    const std::string text = std::to_string(number);
    return std::u16string(text.begin(), text.end());
}

// The lossy conversion lets a name or value holding bad UTF-16 still print rather than fail.
std::string Printable(std::u16string_view text) {
    return KxUtf16ToUtf8Lossy(text);
}

// A null pointer reads as the empty view, so comparing against an absent element or key name never
// dereferences null.
std::u16string_view View(LPCWSTR text) {
    return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

// Accepts space and the control characters tab through carriage return (0x09..0x0D), the set that
// C's isspace accepts in the C locale.
bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The value of the first collected attribute named `name`, or null.
const std::u16string* Attribute(const DocumentAttributes& names, const DocumentAttributes& values,
                                std::u16string_view name) {
    // Empty names are skipped, since Clear leaves unused slots empty; when an attribute name
    // repeats, the first slot in document order wins.
    for (std::size_t slot = 0; slot < kDocumentAttributeSlots; ++slot) {
        if (!names[slot].empty() && names[slot] == name) {
            return &values[slot];
        }
    }
    return nullptr;
}

// Unlike Attribute, this checks every slot carrying the name, so a repeated attribute with the
// right value still counts.
bool HasAttributeValue(const DocumentAttributes& names, const DocumentAttributes& values,
                       std::u16string_view name, std::u16string_view value) {
    for (std::size_t slot = 0; slot < kDocumentAttributeSlots; ++slot) {
        if (!names[slot].empty() && names[slot] == name && values[slot] == value) {
            return true;
        }
    }
    return false;
}

// Empties all twelve slots, not just the used ones, so a shorter element never inherits trailing
// attributes from a longer one.
void Clear(DocumentAttributes& names, DocumentAttributes& values) {
    for (std::size_t slot = 0; slot < kDocumentAttributeSlots; ++slot) {
        names[slot].clear();
        values[slot].clear();
    }
}

// A device attribute that holds a number, with its range and the value a bad number
// stores.
struct DeviceNumber {
    const WCHAR* attribute;
    int min;
    int max;
    // Stored when the text is not a number or is out of range, because ParseNumber then leaves its
    // output unchanged.
    int fallback;
    // A member pointer into the record, so Read can store each parsed value through a single loop
    // over the table.
    uint32_t SettingsRecord::*field;
};

// Read walks this table in order, one lookup per entry; sample_rate accepts any integer in
// 44100..96000, not only the four rates named in the written comment.
constexpr DeviceNumber kDeviceNumbers[] = {
    {u"sample_rate", 44100, 96000, kDefaultSampleRate, &SettingsRecord::sampleRate},
    {u"irp_buffer", static_cast<int>(kMinIrpBuffers), static_cast<int>(kMaxIrpBuffers),
     static_cast<int>(kDefaultIrpBuffers), &SettingsRecord::irpBuffers},
    {u"latency", static_cast<int>(kMinLatency), static_cast<int>(kMaxLatency),
     static_cast<int>(kDefaultLatency), &SettingsRecord::latency},
};

// The highest source_port_id that Read accepts; any other text stores 0.
constexpr int kMaxSourcePort = 7;

// A settings document is a page of text; anything far larger is not one, and is
// refused rather than read into memory without end.
constexpr std::size_t kMaxDocumentBytes = 16u << 20;
constexpr DWORD kErrorFileTooLarge = 223; // ERROR_FILE_TOO_LARGE

// The document's bytes, read once from its file, as the reader's input: the lookups
// each parse this copy, so a pipe or FIFO is read only once.
class DocumentBytesStream final : public KxComObject<ISequentialStream, IID_ISequentialStream> {
public:
    // Holds only a reference, so the string passed in must outlive every read the reader makes
    // through this stream.
    explicit DocumentBytesStream(const std::string& bytes) : bytes_(bytes) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        // Copies at most what is left after position_. For example, with 10 bytes left and cb of
        // 4096, it copies 10 and returns S_FALSE, which tells the reader the input has ended.
        const std::size_t count = std::min<std::size_t>(cb, bytes_.size() - position_);
        std::memcpy(pv, bytes_.data() + position_, count);
        position_ += count;
        if (pcbRead != nullptr) {
            *pcbRead = static_cast<ULONG>(count);
        }
        return count == cb ? S_OK : S_FALSE;
    }
    // The stream serves reading only: any write is refused and reports zero bytes written.
    HRESULT Write(const void*, ULONG, ULONG* pcbWritten) override {
        if (pcbWritten != nullptr) {
            *pcbWritten = 0;
        }
        return STG_E_ACCESSDENIED;
    }

private:
    const std::string& bytes_;
    std::size_t position_ = 0;
};

// The name a new document has beside the old one until it replaces it; the random part
// keeps two writers of the same document apart.
std::string TemporarySuffix() {
    // Masking keeps the number non-negative within 31 bits, so the suffix is ".tmp-" followed by
    // at most ten digits.
    std::random_device random;
    return ".tmp-" + std::to_string(random() & 0x7FFFFFFF);
}

} // namespace

// console_ is not owned; it must stay open for the object's whole life, because every method
// prints to it.
SettingsDocument::SettingsDocument(std::FILE* console) : console_(console) {}

void SettingsDocument::Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(console_, format, arguments);
    va_end(arguments);
}

// No newline is added, so the message continues whatever line the caller prints next.
void SettingsDocument::PrintFailure(const char* what, HRESULT hr) {
    Print("%s, error is %.8lx", what, Code(hr));
}

// The two calls produce "name ==  value" with two spaces between, then a newline.
void SettingsDocument::PrintPair(const std::u16string& name, const std::u16string& value) {
    Print("%s == ", Printable(name).c_str());
    Print(" %s\n", Printable(value).c_str());
}

// Prints the code and returns FALSE so that Read can refuse in one statement; the record stays
// untouched, because Read copies result back only at its end.
BOOL SettingsDocument::Refuse(HRESULT hr) {
    Print("Error reading XML settings, error is %.8lx\n", Code(hr));
    return FALSE;
}

HRESULT SettingsDocument::Write(LPCWSTR path, UINT portCount, const BYTE volumes[], const int32_t sources[],
                                UINT sampleRate, UINT irpBuffers, UINT latency) {
    // Checked before any file is touched, so E_INVALIDARG never leaves a temporary file behind.
    if (portCount == 0 || volumes == nullptr || sources == nullptr) {
        return E_INVALIDARG;
    }
    // The old document stays whole until the new one is: it is written beside the old one
    // and renamed over it once complete, so a failure part-way (a full disk) leaves only
    // the temporary file, which is removed. What is not a regular file (a device, a FIFO)
    // is written in place, as there is nothing to keep.
    namespace fs = std::filesystem;
    std::string target;
    // The path is converted to UTF-8 for std::filesystem; a name that is not valid UTF-16 fails
    // here with ERROR_INVALID_NAME.
    if (!KxUtf16ToUtf8(path, target)) {
        PrintFailure("Error creating file writer", HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    std::error_code ec;
    // A symbolic link is resolved so the rename below replaces the file it points to and keeps the
    // link; if resolving fails, the link's own path is used.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::canonical(target, ec);
        if (!ec) {
            target = resolved.string();
        }
    }
    // Inspected without following links; after the resolution above, this is the real target's
    // status, and a failure to stat reads as not existing.
    const fs::file_status old = fs::symlink_status(target, ec);
    if (fs::exists(old) && !fs::is_regular_file(old)) {
        // The original path, not the resolved one, is passed on, and no temporary file is made.
        return WriteWhole(path, portCount, volumes, sources, sampleRate, irpBuffers, latency);
    }
    const std::string temporary = target + TemporarySuffix();
    std::u16string temporaryName;
    if (!KxUtf8ToUtf16(temporary, temporaryName)) {
        PrintFailure("Error creating file writer", HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    // The whole document goes to the temporary file first; the target is not touched until that
    // file has been flushed and committed.
    HRESULT hr =
        WriteWhole(temporaryName.c_str(), portCount, volumes, sources, sampleRate, irpBuffers, latency);
    if (SUCCEEDED(hr)) {
        if (fs::exists(old)) {
            // The replacement takes on the old file's permission bits; a failure to copy them is
            // ignored.
            fs::permissions(temporary, old.permissions(), ec);
        }
        // The rename replaces the target as a whole, so the target holds either the old document
        // or the new one.
        fs::rename(temporary, target, ec);
        if (ec) {
            // Permission denied maps to ERROR_ACCESS_DENIED; every other rename error becomes
            // ERROR_GEN_FAILURE.
            hr = HRESULT_FROM_WIN32(ec == std::errc::permission_denied ? ERROR_ACCESS_DENIED
                                                                       : ERROR_GEN_FAILURE);
            PrintFailure("Error replacing the file", hr);
        }
    }
    if (FAILED(hr)) {
        // Runs after a failed write or a failed rename, so no temporary file stays beside the
        // target; an error while removing it is ignored.
        fs::remove(temporary, ec);
    }
    return hr;
}

HRESULT SettingsDocument::WriteWhole(LPCWSTR path, UINT portCount, const BYTE volumes[],
                                     const int32_t sources[], UINT sampleRate, UINT irpBuffers,
                                     UINT latency) {
    HRESULT hr;
    CComPtr<IStream> pOutFileStream;
    CComPtr<IXmlWriter> pWriter;
    // Prints the failing call's text and returns true on failure. Each step below assigns hr
    // inside the call, so the || chain stops at the first failure with hr holding its code.
    const auto failed = [this](HRESULT result, const char* what) {
        if (SUCCEEDED(result)) {
            return false;
        }
        PrintFailure(what, result);
        return true;
    };

    if (failed(hr = SHCreateStreamOnFileW(path, STGM_CREATE | STGM_WRITE, &pOutFileStream),
               "Error creating file writer") ||
        failed(hr = CreateXmlWriter(IID_IXmlWriter, reinterpret_cast<void**>(&pWriter), nullptr),
               "Error creating xml writer") ||
        failed(hr = pWriter->SetOutput(pOutFileStream), "Error, Method: SetOutput") ||
        failed(hr = pWriter->SetProperty(XmlWriterProperty_Indent, TRUE),
               "Error, Method: SetProperty XmlWriterProperty_Indent") ||
        failed(hr = pWriter->WriteStartDocument(XmlStandalone_Omit), "Error, Method: WriteStartDocument")) {
        return hr;
    }

    // portCount is at least 1 here, so 8 ports, for example, give "...up to 7"; the cast keeps the
    // subtraction signed.
    const std::u16string portNote = u"Note ! A port id and source_port_id start from 0 up to " +
                                    Decimal(static_cast<long long>(portCount) - 1);
    const auto comment = [&](const std::u16string& text) {
        return !failed(hr = pWriter->WriteComment(text.c_str()), "Error, Method: WriteComment");
    };
    const auto startElement = [&](LPCWSTR name) {
        return !failed(hr = pWriter->WriteStartElement(nullptr, name, nullptr),
                       "Error, Method: WriteStartElement");
    };
    const auto attribute = [&](LPCWSTR name, const std::u16string& value) {
        return !failed(hr = pWriter->WriteAttributeString(nullptr, name, nullptr, value.c_str()),
                       "Error, Method: WriteAttributeString");
    };
    const auto fullEndElement = [&] {
        return !failed(hr = pWriter->WriteFullEndElement(), "Error, Method: WriteFullEndElement");
    };

    // This order fixes the layout: three comments before <device>, its four attributes, then three
    // comments inside it before the ports; the attributes must be written before any child
    // content.
    if (!comment(u"sample_rate[44100, 48000, 88200, 96000]") || !comment(u"irp_buffer [2, 3, 4, 5]") ||
        !comment(u"latency[32, 64, 128, 256, 512, 1024]") || !startElement(u"device") ||
        !attribute(u"name", u"KALIX16") || !attribute(u"sample_rate", Decimal(sampleRate)) ||
        !attribute(u"irp_buffer", Decimal(irpBuffers)) || !attribute(u"latency", Decimal(latency)) ||
        !comment(portNote) ||
        !comment(
            u"Note ! The port id must not be changed this represents the HARDWARE port which is FIXED !") ||
        !comment(
            u"Only change the source_port_id, the volume, the sample_rate, the latency and the irp_buffer "
            u"values!")) {
        return hr;
    }
    // sources and volumes must each hold at least portCount entries; every port gets an explicit
    // end tag.
    for (UINT port = 0; port < portCount; ++port) {
        if (!startElement(u"port") || !attribute(u"id", Decimal(port)) ||
            !attribute(u"source_port_id", Decimal(sources[port])) ||
            !attribute(u"volume", Decimal(volumes[port])) || !fullEndElement()) {
            return hr;
        }
    }
    // The note repeats, then </device> closes. Flush moves the writer's buffered text into the
    // stream and Commit pushes the stream to the file; only then is S_OK returned.
    if (!comment(portNote) || !fullEndElement() ||
        failed(hr = pWriter->WriteEndDocument(), "Error, Method: WriteEndDocument") ||
        failed(hr = pWriter->Flush(), "Error, Method: Flush") ||
        failed(hr = pOutFileStream->Commit(STGC_DEFAULT), "Error, Method: Commit")) {
        return hr;
    }
    return S_OK;
}

HRESULT SettingsDocument::ReadWhole(LPCWSTR path, std::string* bytes) {
    HRESULT hr;
    CComPtr<IStream> pFileStream;
    // An open failure is printed here, with its own message for a missing file or path; Read
    // prints it again through Refuse.
    if (FAILED(hr = SHCreateStreamOnFileW(path, STGM_READ, &pFileStream))) {
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
            Print("File not found !\n");
        } else if (hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
            Print("Path not found !\n");
        } else {
            Print("Error creating file reader, error is %.8lx\n", Code(hr));
        }
        return hr;
    }
    // Reads in 4096-byte chunks until a short read, so a source whose size is not known in advance
    // is still read whole.
    bytes->clear();
    char chunk[4096];
    for (;;) {
        ULONG got = 0;
        hr = pFileStream->Read(chunk, sizeof chunk, &got);
        if (FAILED(hr)) {
            return hr;
        }
        // Checked before appending, so the string never grows past 16 MiB; for example, with 16
        // MiB already read, one more non-empty chunk fails.
        if (bytes->size() + got > kMaxDocumentBytes) {
            return HRESULT_FROM_WIN32(kErrorFileTooLarge);
        }
        bytes->append(chunk, got);
        // S_FALSE marks a short read, which is the stream's end; a zero-byte read ends it too.
        if (hr == S_FALSE || got == 0) {
            return S_OK;
        }
    }
}

HRESULT SettingsDocument::Find(LPCWSTR path, LPCWSTR element, LPCWSTR keyAttribute, LPCWSTR keyValue,
                               BOOL firstMatchOnly, DocumentAttributes& names, DocumentAttributes& values) {
    std::string bytes;
    const HRESULT hr = ReadWhole(path, &bytes);
    if (FAILED(hr)) {
        return hr;
    }
    return FindIn(bytes, element, keyAttribute, keyValue, firstMatchOnly, names, values);
}

HRESULT SettingsDocument::FindIn(const std::string& bytes, LPCWSTR element, LPCWSTR keyAttribute,
                                 LPCWSTR keyValue, BOOL firstMatchOnly, DocumentAttributes& names,
                                 DocumentAttributes& values) {
    HRESULT hr;
    CComPtr<IXmlReader> pReader;
    XmlNodeType nodeType;
    LPCWSTR pwszPrefix;
    LPCWSTR pwszLocalName;
    LPCWSTR pwszValue;
    CComPtr<ISequentialStream> pFileStream;
    // Each lookup gets its own stream, starting at position 0 over the same bytes.
    pFileStream.p = new (std::nothrow) DocumentBytesStream(bytes);
    if (pFileStream.p == nullptr) {
        PrintFailure("Error creating xml reader", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr = CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&pReader), nullptr))) {
        PrintFailure("Error creating xml reader", hr);
        return hr;
    }
    // With DTD processing prohibited, a document that contains a DOCTYPE makes the lookup fail
    // instead of being parsed.
    if (FAILED(hr = pReader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit))) {
        PrintFailure("Error setting XmlReaderProperty_DtdProcessing", hr);
        return hr;
    }
    if (FAILED(hr = pReader->SetInput(pFileStream))) {
        PrintFailure("Error setting input for reader", hr);
        return hr;
    }

    // Read returns S_OK per node, S_FALSE at the document's end and a failure on malformed XML;
    // that last value is returned as is, so an exhausted document gives S_FALSE, meaning not
    // found.
    while (S_OK == (hr = pReader->Read(&nodeType))) {
        switch (nodeType) {
        case XmlNodeType_Element:
            if (FAILED(hr = pReader->GetLocalName(&pwszLocalName, nullptr))) {
                PrintFailure("Error getting local name", hr);
                return hr;
            }
            // Compares local names only, ignoring any prefix; a null element matches only an
            // element with an empty name.
            if (View(pwszLocalName) == View(element)) {
                hr = CollectAttributes(pReader, keyAttribute, keyValue, firstMatchOnly, names, values);
                if (FAILED(hr)) {
                    PrintFailure("Error writing attributes", hr);
                    return hr;
                }
                if (pReader->IsEmptyElement()) {
                    Print(" (empty)");
                }
                // An S_FALSE from CollectAttributes means this element did not match, so the scan
                // continues with the next element.
                if (hr == S_OK) {
                    return S_OK;
                }
            }
            break;
        case XmlNodeType_Text:
        case XmlNodeType_Comment:
        case XmlNodeType_Whitespace:
            // The value is fetched but not used; a failure to fetch it still ends the lookup.
            if (FAILED(hr = pReader->GetValue(&pwszValue, nullptr))) {
                PrintFailure("Error getting value", hr);
                return hr;
            }
            break;
        case XmlNodeType_CDATA:
            if (FAILED(hr = pReader->GetValue(&pwszValue, nullptr))) {
                PrintFailure("Error getting value", hr);
                return hr;
            }
            Print("CDATA: %s\n", Printable(pwszValue).c_str());
            break;
        case XmlNodeType_ProcessingInstruction:
            if (FAILED(hr = pReader->GetLocalName(&pwszLocalName, nullptr))) {
                PrintFailure("Error getting name", hr);
                return hr;
            }
            if (FAILED(hr = pReader->GetValue(&pwszValue, nullptr))) {
                PrintFailure("Error getting value", hr);
                return hr;
            }
            Print("Processing Instruction name:%s value:%s\n", Printable(pwszLocalName).c_str(),
                  Printable(pwszValue).c_str());
            break;
        case XmlNodeType_DocumentType:
            Print("DOCTYPE is not printed\n");
            break;
        case XmlNodeType_EndElement:
            if (FAILED(hr = pReader->GetPrefix(&pwszPrefix, nullptr))) {
                PrintFailure("Error getting prefix", hr);
                return hr;
            }
            if (FAILED(hr = pReader->GetLocalName(&pwszLocalName, nullptr))) {
                PrintFailure("Error getting local name", hr);
                return hr;
            }
            break;
        default:
            break;
        }
    }
    return hr;
}

HRESULT SettingsDocument::CollectAttributes(IXmlReader* reader, LPCWSTR keyAttribute, LPCWSTR keyValue,
                                            BOOL firstMatchOnly, DocumentAttributes& names,
                                            DocumentAttributes& values) {
    LPCWSTR pwszPrefix;
    LPCWSTR pwszLocalName;
    LPCWSTR pwszValue;
    // Slots left from an earlier element must not pass for this one's attributes.
    Clear(names, values);

    // S_FALSE here means the element has no attributes, which counts as no match.
    HRESULT hr = reader->MoveToFirstAttribute();
    if (hr == S_FALSE) {
        return S_FALSE;
    }
    if (FAILED(hr)) {
        PrintFailure("Error moving to first attribute", hr);
        return hr;
    }
    HRESULT result = S_FALSE;
    std::size_t slot = 0;
    for (;;) {
        // Attributes the reader reports as defaults, rather than written in the document, are
        // skipped.
        if (!reader->IsDefault()) {
            if (FAILED(hr = reader->GetPrefix(&pwszPrefix, nullptr))) {
                PrintFailure("Error getting prefix", hr);
                return hr;
            }
            if (FAILED(hr = reader->GetLocalName(&pwszLocalName, nullptr))) {
                PrintFailure("Error getting local name", hr);
                return hr;
            }
            if (FAILED(hr = reader->GetValue(&pwszValue, nullptr))) {
                PrintFailure("Error getting value", hr);
                return hr;
            }
            // In firstMatchOnly mode slot stays 0, so each attribute overwrites the first slot
            // until the key appears, and every attribute is examined, not just twelve.
            names[slot] = pwszLocalName;
            values[slot] = pwszValue;
            const bool isKey = names[slot] == View(keyAttribute);
            if (firstMatchOnly) {
                if (isKey) {
                    return S_OK;
                }
            } else {
                // Collection continues after a match, so the slots end up holding all of the
                // element's first twelve attributes.
                if (isKey && values[slot] == View(keyValue)) {
                    result = S_OK;
                }
                ++slot;
            }
        }
        // Stops after the twelfth stored attribute; later ones are never examined, so a key placed
        // thirteenth or later is not found.
        if (slot == kDocumentAttributeSlots) {
            break;
        }
        hr = reader->MoveToNextAttribute();
        if (FAILED(hr)) {
            PrintFailure("Error moving to next attribute", hr);
            return hr;
        }
        if (hr == S_FALSE) {
            break;
        }
    }
    return result;
}

BOOL SettingsDocument::Read(LPCWSTR path, SettingsRecord& record) {
    // The document is taken whole or not at all: a file that fails half-way must not
    // leave half of its ports applied.
    SettingsRecord result = record;
    DocumentAttributes names;
    DocumentAttributes values;
    // Empties the slots and prints a separator after each successful lookup.
    const auto endLookup = [&] {
        Clear(names, values);
        Print("-----------------\n");
    };

    std::string bytes;
    HRESULT hr = ReadWhole(path, &bytes);
    if (FAILED(hr)) {
        return Refuse(hr);
    }
    // keyValue is unused in firstMatchOnly mode; S_OK means the first <device> carrying a name
    // attribute was found, and a document without one skips the name check.
    hr = FindIn(bytes, u"device", u"name", u"", TRUE, names, values);
    if (FAILED(hr)) {
        return Refuse(hr);
    }
    if (hr == S_OK) {
        PrintPair(names[0], values[0]);
        // Any other name refuses the document; result is discarded, so the caller's record stays
        // as it was.
        if (values[0] != u"KALIX16") {
            Print("found wrong device name in XML\n");
            return FALSE;
        }
        endLookup();
    }

    for (const DeviceNumber& number : kDeviceNumbers) {
        // Each number is a separate pass over the same bytes, finding the first <device> that
        // carries that attribute.
        hr = FindIn(bytes, u"device", number.attribute, u"", TRUE, names, values);
        if (FAILED(hr)) {
            return Refuse(hr);
        }
        if (hr != S_OK) {
            continue;
        }
        PrintPair(names[0], values[0]);
        if (names[0] == number.attribute) {
            // Starts at the fallback because ParseNumber leaves it unchanged on failure; for
            // example, sample_rate="22050" is out of range and stores 44100.
            int parsed = number.fallback;
            ParseNumber(values[0].c_str(), parsed, number.min, number.max);
            result.*number.field = static_cast<uint32_t>(parsed);
        }
        endLookup();
    }

    for (uint32_t port = 0; port < kOutputPortCount; ++port) {
        const std::u16string id = Decimal(port);
        // Finds the first <port> whose id, among its first twelve attributes, equals this port's
        // number; a port missing from the document keeps its record values.
        hr = FindIn(bytes, u"port", u"id", id.c_str(), FALSE, names, values);
        if (FAILED(hr)) {
            return Refuse(hr);
        }
        if (hr != S_OK) {
            continue;
        }
        // Prints at most the first three collected attributes.
        for (std::size_t slot = 0; slot < 3 && !names[slot].empty(); ++slot) {
            PrintPair(names[slot], values[slot]);
        }
        if (HasAttributeValue(names, values, u"id", id)) {
            if (const std::u16string* source = Attribute(names, values, u"source_port_id");
                source != nullptr) {
                int parsed = 0;
                // A non-numeric or out-of-range source id stores 0, because parsed starts at 0;
                // for example, "9" stores 0.
                ParseNumber(source->c_str(), parsed, 0, kMaxSourcePort);
                result.outputSource[port] = parsed;
            }
            if (const std::u16string* volume = Attribute(names, values, u"volume"); volume != nullptr) {
                int parsed = 0;
                // A bad volume also stores 0, and so it also sets the mute flag below.
                ParseNumber(volume->c_str(), parsed, 0, static_cast<int>(kMaxVolume));
                result.channels[port].volume = static_cast<uint8_t>(parsed);
                result.channels[port].mute = parsed == 0 ? 1 : 0;
            }
        }
        endLookup();
    }
    // The caller's record is replaced only here, after every lookup has succeeded.
    record = result;
    return TRUE;
}

BOOL SettingsDocument::ParseNumber(LPCWSTR text, int& value, int min, int max) {
    const std::u16string_view digits = View(text);
    std::size_t i = 0;
    // Skips leading white space, then takes one optional sign; " -5" reads as -5 before the range
    // check.
    while (i < digits.size() && IsSpace(digits[i])) {
        ++i;
    }
    bool negative = false;
    if (i < digits.size() && (digits[i] == u'+' || digits[i] == u'-')) {
        negative = digits[i] == u'-';
        ++i;
    }
    const std::size_t first = i;
    // Beyond 32 bits the exact value no longer matters: it is out of every range.
    constexpr long long kBeyondAnyRange = 1LL << 33;
    long long magnitude = 0;
    while (i < digits.size() && digits[i] >= u'0' && digits[i] <= u'9') {
        // Once the magnitude passes 2^33, further digits are consumed but not added, so long long
        // never overflows. For example, "99999999999" stops growing after ten digits and is
        // reported out of range.
        if (magnitude < kBeyondAnyRange) {
            magnitude = magnitude * 10 + (digits[i] - u'0');
        }
        ++i;
    }
    // Whatever follows the digits is ignored, as a C conversion stops at the first character
    // that cannot continue the number: "12x" reads as 12.
    if (i == first) {
        Print("Invalid argument: %s\n", Printable(digits).c_str());
        return FALSE;
    }
    const long long number = negative ? -magnitude : magnitude;
    // The comparison runs in long long, so a bound near the int limits still compares exactly.
    if (number < min || number > max) {
        Print("Value out of range ( %d,%d) Value: %s\n", min, max, Printable(digits).c_str());
        return FALSE;
    }
    value = static_cast<int>(number);
    return TRUE;
}

} // namespace kalix

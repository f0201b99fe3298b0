// Fuzz entry over the settings document reader: every input is written to a file and
// read into a record, then walked node by node with the XML reader. Whatever the
// input, nothing may crash, and Read must either refuse it with the record untouched
// or change only the document's fields, each within its range.
#include "devctl/settings_document.h"
#include "platform/text/utf.h"
#include "platform/win32/file_stream.h"
#include "platform/win32/xml_lite.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using kalix::SettingsRecord;

// Aborting makes the broken rule show up as a crash in the driver, after the reason has been
// printed to stderr.
[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "settings document fuzz: %s\n", what);
    std::abort();
}

// The input lives in memory (a memfd reopened by its /proc path): the reader opens it
// by name as it opens any file, and no disk is touched per input.
int g_inputFd = -1;

// On first call this creates the memfd and builds its path, as UTF-16 because the reader takes
// wide paths; the descriptor then stays open for the life of the process, and every input is
// written to it.
const std::u16string& InputPath() {
    static const std::u16string path = [] {
        g_inputFd = memfd_create("kalix-document-fuzz", MFD_CLOEXEC);
        if (g_inputFd < 0) {
            Broken("cannot create the input file");
        }
        std::u16string wide;
        KxUtf8ToUtf16("/proc/self/fd/" + std::to_string(g_inputFd), wide);
        return wide;
    }();
    return path;
}

void WriteInput(const uint8_t* data, std::size_t size) {
    // Makes sure g_inputFd exists before it is used.
    InputPath();
    std::size_t done = 0;
    // Truncating first stops a shorter input from keeping the tail of the previous one.
    if (ftruncate(g_inputFd, 0) != 0) {
        Broken("cannot empty the input file");
    }
    // pwrite may write only part of the buffer, so the loop carries on from where it stopped; a
    // return of 0 is treated as failure so the loop cannot spin for ever.
    while (done < size) {
        const ssize_t put = pwrite(g_inputFd, data + done, size - done, static_cast<off_t>(done));
        if (put <= 0) {
            Broken("cannot write the input file");
        }
        done += static_cast<std::size_t>(put);
    }
}

// Starts from the defaults but moves some fields off them, so that a Read that writes those fields
// back shows up in CheckRead's comparisons.
SettingsRecord Baseline() {
    SettingsRecord record = kalix::DefaultSettingsRecord();
    for (uint32_t port = 0; port < kalix::kOutputPortCount; ++port) {
        record.channels[port] = {static_cast<uint8_t>(100 + port), 0};
    }
    record.modeFlagA = 1;
    record.linkWeave[7].targetPort = 3;
    return record;
}

// Only a field that Read changed has to fall in range, so a baseline value that lies outside the
// range does not fail on its own. For example, a sample rate left as it was passes, but one
// changed to 22050 fails. Both values are widened to long long before the comparison.
template <typename T> void CheckField(T before, T after, long long min, long long max, const char* what) {
    if (before != after && (static_cast<long long>(after) < min || static_cast<long long>(after) > max)) {
        Broken(what);
    }
}

// A refused document must leave the record byte for byte as it was.
void CheckRead(bool accepted, const SettingsRecord& before, const SettingsRecord& after) {
    if (!accepted) {
        if (std::memcmp(&before, &after, sizeof before) != 0) {
            Broken("a refused document changed the record");
        }
        return;
    }
    CheckField(before.sampleRate, after.sampleRate, 44100, 96000, "sample rate out of range");
    CheckField(before.irpBuffers, after.irpBuffers, 2, 5, "irp buffers out of range");
    CheckField(before.latency, after.latency, 32, 1024, "latency out of range");
    for (uint32_t port = 0; port < kalix::kOutputPortCount; ++port) {
        CheckField(before.outputSource[port], after.outputSource[port], 0, 7, "source port out of range");
        const auto& was = before.channels[port];
        const auto& now = after.channels[port];
        CheckField(was.volume, now.volume, 0, 127, "volume out of range");
        // If a channel's volume or mute changed, mute must be 1 exactly when the volume is 0: a
        // volume set to 0 with mute 0 fails, and so does a volume of 5 with mute 1.
        if ((was.volume != now.volume || was.mute != now.mute) && now.mute != (now.volume == 0 ? 1 : 0)) {
            Broken("mute flag does not follow the volume");
        }
    }
    const auto* a = reinterpret_cast<const uint8_t*>(&before);
    const auto* b = reinterpret_cast<const uint8_t*>(&after);
    // The ranges compared here depend on the field order of SettingsRecord: the bytes from
    // programWordA up to outputSource, and from linkWeave to the end of the struct, must come
    // through Read unchanged.
    constexpr std::size_t kNotInDocumentFrom = offsetof(SettingsRecord, programWordA);
    constexpr std::size_t kNotInDocumentTo = offsetof(SettingsRecord, outputSource);
    constexpr std::size_t kLinkWeave = offsetof(SettingsRecord, linkWeave);
    if (std::memcmp(a + kNotInDocumentFrom, b + kNotInDocumentFrom, kNotInDocumentTo - kNotInDocumentFrom) !=
            0 ||
        std::memcmp(a + kLinkWeave, b + kLinkWeave, sizeof before - kLinkWeave) != 0) {
        Broken("Read changed bytes the document does not hold");
    }
}

// Every node, name, value and attribute the reader offers.
void WalkNodes() {
    // Reads the same file a second time, with a fresh XML reader that is independent of
    // SettingsDocument.
    CComPtr<IStream> stream;
    CComPtr<IXmlReader> reader;
    if (FAILED(SHCreateStreamOnFileW(InputPath().c_str(), STGM_READ, &stream)) ||
        FAILED(CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&reader), nullptr)) ||
        FAILED(reader->SetInput(stream))) {
        Broken("cannot open a reader over the input");
    }
    XmlNodeType type;
    LPCWSTR text;
    UINT length;
    const auto touch = [&](HRESULT hr) {
        // Each string must be non-null, and its length up to the first NUL must equal the length
        // the reader reports; any result other than S_OK also fails.
        if (hr != S_OK || text == nullptr || std::char_traits<char16_t>::length(text) != length) {
            Broken("a reader string is not what its length says");
        }
    };
    const auto touchNode = [&] {
        touch(reader->GetLocalName(&text, &length));
        touch(reader->GetPrefix(&text, &length));
        touch(reader->GetQualifiedName(&text, &length));
        touch(reader->GetValue(&text, &length));
        // The results are not checked; these calls only exercise the reader on this node.
        reader->IsEmptyElement();
        reader->IsDefault();
    };
    // The walk stops at the end of the input or at the first parse error, so a malformed input
    // simply ends it early.
    while (reader->Read(&type) == S_OK) {
        touchNode();
        for (HRESULT hr = reader->MoveToFirstAttribute(); hr == S_OK; hr = reader->MoveToNextAttribute()) {
            touchNode();
        }
        // Moves back from the last attribute to its element, so the next Read continues from the
        // element.
        reader->MoveToElement();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Opened once; the document's messages go to /dev/null.
    static std::FILE* const console = std::fopen("/dev/null", "w");
    WriteInput(data, size);
    kalix::SettingsDocument document(console);
    const SettingsRecord before = Baseline();
    SettingsRecord record = before;
    // A nonzero BOOL from Read counts as accepted.
    const bool accepted = document.Read(InputPath().c_str(), record) != FALSE;
    CheckRead(accepted, before, record);
    WalkNodes();
    return 0;
}

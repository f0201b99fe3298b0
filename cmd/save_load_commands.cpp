// SAVE and LOAD: the settings record to and from an XML settings document (the file
// name as typed) or a registry snapshot (the name in upper case).
#include "cmd/cmd_session.h"
#include "devctl/controller_model.h"
#include "devctl/registry_snapshot.h"

#include <cstdint>
#include <string>

namespace kalix::cmd {

namespace {

// One volume per output port in the document; this also sizes the volumes array filled from
// record.channels.
constexpr UINT kDocumentPorts = kOutputPortCount;

// Fills session.record from the device. On failure it reports on out, not err, records
// RequestFailed and returns false so the caller stops.
bool ReadSettingsForDocument(CmdSession& session) {
    if (!session.link.GetSettings(&session.record)) {
        std::fprintf(session.out, "Read settings for save faild\n");
        session.Fail(CmdExit::RequestFailed);
        return false;
    }
    return true;
}

// Names the file or snapshot after the verb: for example, what "Writing" with target u"a.xml"
// prints "Writing a.xml failed" on err. The exit status becomes StorageFailed unless an earlier
// failure is already kept.
void StorageFailed(CmdSession& session, const char* what, const std::u16string& target) {
    std::fprintf(session.err, "%s %s failed\n", what, Printable(target).c_str());
    session.Fail(CmdExit::StorageFailed);
}

void UnknownFormat(CmdSession& session, const CmdArguments& args) {
    // Nothing goes to the output, as for any format word the tool does not know.
    std::fprintf(session.err, "Wrong format %s\n", Printable(args.first).c_str());
    session.Fail(CmdExit::WrongArguments);
}

void SaveDocument(CmdSession& session, const CmdArguments& args) {
    const SettingsRecord& record = session.record;
    // Only each channel's volume byte goes to the document; mute is not passed, so a muted channel
    // is saved with its stored volume.
    BYTE volumes[kDocumentPorts];
    for (UINT port = 0; port < kDocumentPorts; ++port) {
        volumes[port] = record.channels[port].volume;
    }
    // The file name keeps its typed case through secondAsTyped, while the REG paths use the
    // upper-cased second.
    const HRESULT hr =
        session.document.Write(args.secondAsTyped.c_str(), kDocumentPorts, volumes, record.outputSource,
                               record.sampleRate, record.irpBuffers, record.latency);
    if (FAILED(hr)) {
        StorageFailed(session, "Writing", args.secondAsTyped);
    }
}

void SaveSnapshotCommand(CmdSession& session, const CmdArguments& args) {
    // The key name is only used by the two messages below, one for success and one for failure.
    const std::string key = Printable(SnapshotKeyName(args.second.c_str()));
    if (SaveSnapshot(args.second.c_str(), session.record)) {
        std::fprintf(session.out, "Successfull created: %s regkey\n", key.c_str());
    } else {
        std::fprintf(session.out, "Create regkey %s\\Mixer failed\n", key.c_str());
        session.Fail(CmdExit::StorageFailed);
    }
}

// The device's record is read first, so session.record holds the current settings before Read
// fills it from the file, and a device read failure stops the load before the file is touched.
void LoadDocument(CmdSession& session, const CmdArguments& args) {
    if (!ReadSettingsForDocument(session)) {
        return;
    }
    if (!session.document.Read(args.secondAsTyped.c_str(), session.record)) {
        StorageFailed(session, "Reading", args.secondAsTyped);
        return;
    }
    // Values from a file may be out of range; ApplyWholeRecord expects its caller to have
    // normalised the record.
    NormalizeRecord(session.record);
    ApplyWholeRecord(session);
}

void LoadSnapshotCommand(CmdSession& session, const CmdArguments& args) {
    const std::string key = Printable(SnapshotKeyName(args.second.c_str()));
    // Unlike the XML path, no device read precedes this; LoadSnapshot fills session.record
    // directly.
    if (!LoadSnapshot(args.second.c_str(), session.record)) {
        std::fprintf(session.out, "Reading %s\\Mixer failed\n", key.c_str());
        session.Fail(CmdExit::StorageFailed);
        return;
    }
    std::fprintf(session.out, "Successfull read from : %s\\Mixer regkey\n", key.c_str());
    NormalizeRecord(session.record);
    ApplyWholeRecord(session);
}

} // namespace

// SAVE reads the device's record before looking at the format word, so a read failure is reported
// even when the format word is unknown.
void RunSave(CmdSession& session, const CmdArguments& args) {
    if (!ReadSettingsForDocument(session)) {
        return;
    }
    if (args.first == u"XML") {
        SaveDocument(session, args);
    } else if (args.first == u"REG") {
        SaveSnapshotCommand(session, args);
    } else {
        UnknownFormat(session, args);
    }
}

// LOAD runs under the settings mutex RunCommand takes for it, so reading, changing and applying
// the record is not interleaved with another program's change.
void RunLoad(CmdSession& session, const CmdArguments& args) {
    if (args.first == u"XML") {
        LoadDocument(session, args);
    } else if (args.first == u"REG") {
        LoadSnapshotCommand(session, args);
    } else {
        UnknownFormat(session, args);
    }
}

} // namespace kalix::cmd

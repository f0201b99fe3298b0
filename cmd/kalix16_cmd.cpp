#include "cmd/kalix16_cmd.h"

#include "cmd/cmd_session.h"
#include "cmd/cmd_texts.h"
#include "cmd/panel_handover.h"
#include "devctl/ptaj_port.h"
#include "platform/text/utf.h"
#include "platform/win32/station_mutex.h"
#include "platform/win32/win_events.h"
#include "shared/device_interface.h"
#include "shared/panel_identity.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kalix::cmd {

namespace {

constexpr int kArgumentCount = 3;
// Bounds the wait for another program's change of the settings record, which takes a
// few requests: a holder stuck far longer is reported instead of waited for.
constexpr DWORD kSettingsLockWaitMs = 60'000;

// Command words compare with the arguments in upper case; only ASCII letters change,
// as every word and name the tool knows is ASCII.
std::u16string UpperCase(const WCHAR* text) {
    std::u16string upper = text != nullptr ? text : u"";
    for (char16_t& c : upper) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return upper;
}

// Commands that read the settings record, change it and write it back hold the
// settings mutex meanwhile, so that another program's change in between is not lost.
bool ChangesTheRecord(const CmdArguments& args) {
    return args.command == u"ROUT" || args.command == u"VOL" || args.command == u"LOAD";
}

void RunCommand(CmdSession& session, const CmdArguments& args) {
    std::unique_ptr<KxStationMutex> settingsLock;
    if (ChangesTheRecord(args)) {
        DWORD error = 0;
        settingsLock = KxStationMutex::Open(kSettingsRecordMutexName, &error);
        if (settingsLock == nullptr || settingsLock->Acquire(kSettingsLockWaitMs) != WAIT_OBJECT_0) {
            session.RequestFailed("Wait for the settings lock");
            return;
        }
    }
    if (args.command == u"ROUT") {
        RunRouting(session, args);
    } else if (args.command == u"VOL") {
        RunVolume(session, args);
    } else if (args.command == u"SAVE") {
        RunSave(session, args);
    } else if (args.command == u"LOAD") {
        RunLoad(session, args);
    } else {
        std::fprintf(session.out, "Wrong option\n");
        PrintUsage(session.out);
        session.Fail(CmdExit::WrongArguments);
    }
}

} // namespace

std::string Printable(const std::u16string& text) {
    return KxUtf16ToUtf8Lossy(text);
}

void CmdSession::RequestFailed(const char* what) {
    std::fprintf(err, "%s failed\n", what);
    Fail(CmdExit::RequestFailed);
}

int RunKalix16Cmd(int argc, const WCHAR* const argv[], std::FILE* out, std::FILE* err) {
    CmdSession session(FindPanelWindow(), out, err);

    if (session.link.Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor) == 0) {
        std::fprintf(out, "No device found\n");
        PrintUsage(out);
        session.link.CloseAll();
        return static_cast<int>(CmdExit::NoDevice);
    }
    session.link.Select(0);
    // The status block is not read here; the mapping is only held for the run, and
    // only a mapping that was made is unmapped.
    uint64_t statusAddress = 0;
    uint64_t statusMapping = 0;
    const bool mapped = session.link.MapStatusBlockB(1, statusAddress, statusMapping) != FALSE;
    session.controller.SetSink(SendToDeviceLink, &session.link);

    if (!mapped) {
        session.RequestFailed("Map status block");
    } else if (argc - 1 != kArgumentCount || argv == nullptr) {
        PrintUsage(out);
        session.Fail(CmdExit::WrongArguments);
    } else {
        const CmdArguments args{UpperCase(argv[1]), UpperCase(argv[2]), UpperCase(argv[3]),
                                argv[3] != nullptr ? argv[3] : u""};
        RunCommand(session, args);
    }

    session.controller.SetSink(nullptr, nullptr);
    if (mapped && !session.link.MapStatusBlockB(0, statusAddress, statusMapping)) {
        session.RequestFailed("Unmap status block");
    }
    session.link.CloseAll();
    return static_cast<int>(session.exit);
}

} // namespace kalix::cmd

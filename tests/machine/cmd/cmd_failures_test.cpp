// Every way a Kalix16Cmd run fails: its message (the fixed one, or what failed on
// the error stream), its exit status, and a device left as it was.
#include "tests/machine/cmd/cmd_fixture.h"

#include <cstring>
#include <string>

#include "devctl/registry_snapshot.h"
#include "shared/commands.h"
#include "tests/machine/cmd/snapshot_values.h"

namespace kalix::cmd::test {
namespace {

using Failures = CmdMachineTest;

// The exit statuses the tool is expected to return, one for each kind of failure; a run that
// succeeds returns 0, as the setup of the last test checks.
constexpr int kWrongArguments = 1;
constexpr int kNoDevice = 2;
constexpr int kNumberRefused = 3;
constexpr int kStorageFailed = 4;
constexpr int kRequestFailed = 5;

// Group and command numbers as they appear in a control request block, used to build filters with
// Request, RequestWithArgument and AnyOf.
constexpr uint32_t kDevice = static_cast<uint32_t>(RequestGroup::Device);
constexpr uint32_t kSettings = static_cast<uint32_t>(RequestGroup::Settings);
constexpr uint32_t kSendCodecBytes = static_cast<uint32_t>(DeviceCommand::SendCodecBytes);
constexpr uint32_t kGetSettings = static_cast<uint32_t>(SettingsCommand::GetSettings);
constexpr uint32_t kApplySettings = static_cast<uint32_t>(SettingsCommand::ApplySettings);
constexpr uint32_t kMapStatusBlockB = static_cast<uint32_t>(SettingsCommand::MapStatusBlockB);
constexpr uint32_t kSetLatency = static_cast<uint32_t>(SettingsCommand::SetLatency);
constexpr uint32_t kGetLatency = static_cast<uint32_t>(SettingsCommand::GetLatency);

// Compares the two records byte by byte, so a change in any field fails the test with a single
// message.
void ExpectSameSettings(const SettingsRecord& before, const SettingsRecord& after) {
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the device's settings changed";
}

// Binary mode writes the text unchanged, and an empty string leaves an empty file. If the file
// cannot be created, the ASSERT returns early from this helper only.
void WriteFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// A wrong argument count or an unknown command prints the usage text on the output stream. A wrong
// format goes to the error stream with its name upper-cased, so "ini" becomes "INI". Every case
// exits with status 1.
TEST_F(Failures, WrongArgumentsPrintTheUsageText) {
    const struct {
        std::vector<std::u16string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{}, kUsage, ""},
        {{u"VOL", u"1"}, kUsage, ""},
        {{u"VOL", u"1", u"2", u"3"}, kUsage, ""},
        {{u"MUTE", u"1", u"2"}, std::string("Wrong option\n") + kUsage, ""},
        {{u"SAVE", u"TXT", u"x"}, "", "Wrong format TXT\n"},
        {{u"LOAD", u"ini", u"x"}, "", "Wrong format INI\n"},
    };
    // The settings are read once before the loop and compared once after it, so no case in the
    // table may touch the device.
    const SettingsRecord before = DeviceSettings();
    for (const auto& c : cases) {
        // Each case is labeled by its argument count and the first twelve characters of its
        // expected output.
        SCOPED_TRACE(testing::PrintToString(c.args.size()) + " arguments, " + c.out.substr(0, 12));
        const CmdResult result = Run(c.args);
        EXPECT_EQ(result.status, kWrongArguments);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    ExpectSameSettings(before, DeviceSettings());
}

// A channel or route must be 1 to 8 and a volume 0 to 127. The refused argument is echoed
// upper-cased, so "abc5" shows as "ABC5", and an empty argument leaves nothing after the colon.
// 4294967301 is 2^32 + 5: a parse that kept only 32 bits would read 5, so the expected message
// checks that the whole number is refused.
TEST_F(Failures, RefusedNumbersChangeNothing) {
    const struct {
        std::vector<std::u16string> args;
        std::string out;
    } cases[] = {
        {{u"ROUT", u"9", u"1"}, "Value out of range ( 1,8) Value: 9\n"},
        {{u"ROUT", u"1", u"0"}, "Value out of range ( 1,8) Value: 0\n"},
        {{u"ROUT", u"x", u"1"}, "Invalid argument: X\n"},
        {{u"VOL", u"0", u"5"}, "Value out of range ( 1,8) Value: 0\n"},
        {{u"VOL", u"1", u"128"}, "Value out of range ( 0,127) Value: 128\n"},
        {{u"VOL", u"1", u"-1"}, "Value out of range ( 0,127) Value: -1\n"},
        {{u"VOL", u"1", u"abc5"}, "Invalid argument: ABC5\n"},
        {{u"VOL", u"1", u"4294967301"}, "Value out of range ( 0,127) Value: 4294967301\n"},
        {{u"VOL", u"1", u""}, "Invalid argument: \n"},
    };
    const SettingsRecord before = DeviceSettings();
    // The number of volume frames applied so far, used below to prove that no refused VOL queued a
    // frame.
    const uint32_t frames = VolumeFramesApplied();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const CmdResult result = Run(c.args);
        EXPECT_EQ(result.status, kNumberRefused);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
    ExpectSameSettings(before, DeviceSettings());
    // Fifty OUT transfers give any queued volume frame the chance to reach the simulated codec
    // before the count is compared.
    for (int step = 0; step < 50; ++step) {
        machine_->Device(0).StepOut();
    }
    EXPECT_EQ(VolumeFramesApplied(), frames) << "a volume frame was sent";
}

// Unplugging device 0 leaves no device for the tool to find.
TEST_F(Failures, NoDeviceSaysSoAndPrintsTheUsageText) {
    machine_->UnplugDevice(0);
    // The empty argument list also exits with status 2, not 1, so the device is looked for before
    // the arguments are checked.
    for (const std::vector<std::u16string>& args :
         {std::vector<std::u16string>{u"VOL", u"1", u"5"}, std::vector<std::u16string>{}}) {
        const CmdResult result = Run(args);
        EXPECT_EQ(result.status, kNoDevice);
        EXPECT_EQ(result.out, std::string("No device found\n") + kUsage);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(Failures, DocumentsThatCannotBeReadAreRefusedWhole) {
    // A well-formed one-port document that serves as the base of the truncated and DOCTYPE cases.
    const std::string valid = "<?xml version=\"1.0\"?>\n<device name=\"KALIX16\" sample_rate=\"96000\">"
                              "<port id=\"0\" source_port_id=\"5\" volume=\"3\"></port></device>\n";
    // valid.substr(22) drops the 22-character XML declaration, so the DOCTYPE case has a single
    // declaration followed by the DOCTYPE. An empty outContains is found in any output, so only
    // the two wrong-name cases check the output stream.
    const struct {
        const char* what;
        std::string text;
        const char* outContains;
    } cases[] = {
        {"not XML", "sample_rate=96000\n", ""},
        {"truncated", valid.substr(0, valid.size() / 2), ""},
        {"doctype", "<?xml version=\"1.0\"?>\n<!DOCTYPE device>\n" + valid.substr(22), ""},
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE device [<!ENTITY e SYSTEM \"/etc/hostname\">]>\n"
         "<device name=\"&e;\" sample_rate=\"96000\"></device>\n",
         ""},
        {"another device", "<device name=\"KALIX17\" sample_rate=\"96000\"></device>",
         "found wrong device name in XML\n"},
        {"huge name", "<device name=\"" + std::string(1 << 20, 'K') + "\" sample_rate=\"96000\"></device>",
         "found wrong device name in XML\n"},
        {"empty file", "", ""},
    };
    const SettingsRecord before = DeviceSettings();
    // Every case overwrites the same bad.xml, and the device is checked after each run rather than
    // once at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = File("bad.xml");
        WriteFile(path, c.text);
        const CmdResult result = Run({u"LOAD", u"XML", Wide(path)});
        EXPECT_EQ(result.status, kStorageFailed);
        // The output is cut to 300 characters in the failure message because the huge-name case
        // holds 1 << 20 name characters.
        EXPECT_NE(result.out.find(c.outContains), std::string::npos) << result.out.substr(0, 300);
        EXPECT_EQ(result.err, "Reading " + path + " failed\n");
        ExpectSameSettings(before, DeviceSettings());
    }

    // A file that was never written gives the same status and error line, and the output must
    // start with "File not found !". rfind from position 0 tests only that prefix.
    const std::string missing = File("missing.xml");
    const CmdResult result = Run({u"LOAD", u"XML", Wide(missing)});
    EXPECT_EQ(result.status, kStorageFailed);
    EXPECT_EQ(result.out.rfind("File not found !\n", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "Reading " + missing + " failed\n");
}

TEST_F(Failures, SaveXmlToAPlaceThatCannotBeWrittenFails) {
    // Nothing creates the subfolder, so the file cannot be opened for writing and the run must
    // exit with status 4.
    const std::string path = File("no-such-folder/settings.xml");
    const CmdResult result = Run({u"SAVE", u"XML", Wide(path)});
    EXPECT_EQ(result.status, kStorageFailed);
    EXPECT_EQ(result.err, "Writing " + path + " failed\n");
}

// A snapshot value should load only when it is binary and exactly kSettingsRecordSize bytes long.
// Each case breaks this: one byte short, one byte long, empty, a four-byte DWORD, and a text value
// of the right size.
TEST_F(Failures, SnapshotsOfTheWrongSizeOrTypeAreNotLoaded) {
    const struct {
        const char* name;
        ValueKind kind;
        size_t size;
    } cases[] = {
        {"SHORT", ValueKind::Binary, kSettingsRecordSize - 1},
        {"LONG", ValueKind::Binary, kSettingsRecordSize + 1},
        {"EMPTY", ValueKind::Binary, 0},
        {"DWORD", ValueKind::Dword, 4},
        {"TEXT", ValueKind::Text, kSettingsRecordSize},
    };
    const SettingsRecord before = DeviceSettings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name = Wide(c.name);
        // Text ends with a zero character.
        std::vector<uint8_t> bytes(c.size, c.kind == ValueKind::Text ? 0x41 : 0x11);
        // For the text case, the last two bytes of the buffer are set to zero.
        if (c.kind == ValueKind::Text) {
            bytes[c.size - 2] = 0;
            bytes[c.size - 1] = 0;
        }
        // The refusal is reported on the output stream, with the snapshot name inside the key
        // path, and nothing goes to the error stream.
        ASSERT_TRUE(WriteSnapshotValue(name, c.kind, bytes));
        const CmdResult result = Run({u"LOAD", u"REG", name});
        EXPECT_EQ(result.status, kStorageFailed);
        EXPECT_EQ(result.out,
                  "Reading Software\\QEL\\KALIX16_CMD\\" + std::string(c.name) + "\\Mixer failed\n");
        EXPECT_EQ(result.err, "");
    }
    // A name with no snapshot behind it fails the same way, and the lower-case name appears
    // upper-cased in the path.
    const CmdResult result = Run({u"LOAD", u"REG", u"nothing"});
    EXPECT_EQ(result.status, kStorageFailed);
    EXPECT_EQ(result.out, "Reading Software\\QEL\\KALIX16_CMD\\NOTHING\\Mixer failed\n");
    ExpectSameSettings(before, DeviceSettings());
}

TEST_F(Failures, AFailedRequestIsNamedAndEndsWithAFailure) {
    // A snapshot to load, whose latency differs from the device's.
    SettingsRecord snapshot = DeviceSettings();
    // A latency of 128 makes the snapshot differ from the device, so loading it reaches the
    // latency requests that the last case makes fail.
    snapshot.latency = 128;
    ASSERT_TRUE(SaveSnapshot(u"LOADME", snapshot));
    const std::string xml = File("settings.xml");
    // This saves an XML file for the LOAD XML case; the save must succeed before any request is
    // made to fail.
    ASSERT_EQ(Run({u"SAVE", u"XML", Wide(xml)}).status, 0);

    // The expected output shows which step comes before the failing request. VOL prints its line
    // after mapping the status block but before reading settings, while ROUT reads settings before
    // it prints. The unmap filter matches the map command only when its argument at offset 12 is
    // 0, so mapping succeeds and only unmapping fails. LOAD XML reads the device first and fails
    // with the same message as SAVE.
    const struct {
        const char* what;
        RequestFilter failing;
        std::vector<std::u16string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {"map", Request(kSettings, kMapStatusBlockB), {u"VOL", u"1", u"5"}, "", "Map status block failed\n"},
        {"unmap",
         RequestWithArgument(kSettings, kMapStatusBlockB, 0),
         {u"VOL", u"1", u"5"},
         "VOLUME 1 - 5\n",
         "Unmap status block failed\n"},
        {"read for ROUT",
         Request(kSettings, kGetSettings),
         {u"ROUT", u"1", u"5"},
         "",
         "Read settings failed\n"},
        {"read for VOL",
         Request(kSettings, kGetSettings),
         {u"VOL", u"1", u"5"},
         "VOLUME 1 - 5\n",
         "Read settings failed\n"},
        {"read for SAVE",
         Request(kSettings, kGetSettings),
         {u"SAVE", u"REG", u"X"},
         "Read settings for save faild\n",
         ""},
        {"read for LOAD XML",
         Request(kSettings, kGetSettings),
         {u"LOAD", u"XML", Wide(xml)},
         "Read settings for save faild\n",
         ""},
        {"apply for ROUT",
         Request(kSettings, kApplySettings),
         {u"ROUT", u"1", u"5"},
         "ROUTING: 1 - 5\n",
         "Apply settings failed\n"},
        {"volume frame",
         Request(kDevice, kSendCodecBytes),
         {u"VOL", u"2", u"5"},
         "VOLUME 2 - 5\n",
         "Set volume on ch 2 failed\n"},
        {"latency",
         AnyOf({Request(kSettings, kGetLatency), Request(kSettings, kSetLatency)}),
         {u"LOAD", u"REG", u"LOADME"},
         "Successfull read from : Software\\QEL\\KALIX16_CMD\\LOADME\\Mixer regkey\n",
         "Read latency failed\nSet latency failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each call installs a new wrapper over the embedded transport, so the previous case's
        // filter no longer applies.
        FailRequests(c.failing);
        const CmdResult result = Run(c.args);
        // Every case ends with status 5, even the latency case, where the snapshot itself was read
        // and both latency lines follow on the error stream.
        EXPECT_EQ(result.status, kRequestFailed);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

} // namespace
} // namespace kalix::cmd::test

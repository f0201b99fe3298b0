/*
 * Tests SettingsDocument, which writes a settings record's volumes, sources, rate, buffers and
 * latency as an XML document, reads such a document back into a record, finds attributes, and
 * parses numbers. Reading prints each attribute it finds, and each refusal, to a console file.
 * Every step is followed by Console::Take, so each check sees only what that step printed. A
 * document that is read whole changes only the fields it names. A refused document leaves the
 * record byte for byte as it was, which MarkedRecord and SameBytes make visible.
 */
#include "devctl/settings_document.h"

#include "platform/win32/win_errors.h"

#include "tests/unit/devctl_document/document_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace kalix::testing {
namespace {

class DocumentTest : public ::testing::Test {
protected:
    // Write takes the volumes as a separate array, so they are gathered from the channels here.
    // Mute is not passed, which is why the document holds volumes only.
    HRESULT WriteRecord(const std::string& path, const SettingsRecord& record) {
        BYTE volumes[kOutputPortCount];
        for (uint32_t port = 0; port < kOutputPortCount; ++port) {
            volumes[port] = record.channels[port].volume;
        }
        return document_.Write(TempFolder::Wide(path).c_str(), kOutputPortCount, volumes, record.outputSource,
                               record.sampleRate, record.irpBuffers, record.latency);
    }

    // The text is written to the fixture's file, then read through the same path in wide form.
    BOOL ReadText(const std::string& text, SettingsRecord& record) {
        WriteTextFile(path_, text);
        return document_.Read(widePath_.c_str(), record);
    }

    TempFolder folder_;
    // The members depend on their order: path_ needs folder_ already built, and document_ needs
    // console_'s file.
    std::string path_ = folder_.File("settings.xml");
    std::u16string widePath_ = TempFolder::Wide(path_);
    Console console_;
    SettingsDocument document_{console_.File()};
};

TEST_F(DocumentTest, WritesTheDocumentInItsFixedOrder) {
    SettingsRecord record = MarkedRecord();
    // Mute is set here, yet the expected text has no mute attribute.
    record.channels[2].mute = 1;
    ASSERT_EQ(WriteRecord(path_, record), S_OK);
    // A write that succeeds prints nothing.
    EXPECT_EQ(console_.Take(), "");
    std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!--sample_rate[44100, 48000, 88200, 96000]-->\n"
        "<!--irp_buffer [2, 3, 4, 5]-->\n"
        "<!--latency[32, 64, 128, 256, 512, 1024]-->\n"
        "<device name=\"KALIX16\" sample_rate=\"96000\" irp_buffer=\"3\" latency=\"512\">\n"
        "  <!--Note ! A port id and source_port_id start from 0 up to 7-->\n"
        "  <!--Note ! The port id must not be changed this represents the HARDWARE port which "
        "is FIXED !-->\n"
        "  <!--Only change the source_port_id, the volume, the sample_rate, the latency and the "
        "irp_buffer values!-->\n";
    // Port p has source 7 - p and volume 100 + p, as MarkedRecord sets them.
    for (int port = 0; port < 8; ++port) {
        expected += "  <port id=\"" + std::to_string(port) + "\" source_port_id=\"" +
                    std::to_string(7 - port) + "\" volume=\"" + std::to_string(100 + port) + "\"></port>\n";
    }
    expected += "  <!--Note ! A port id and source_port_id start from 0 up to 7-->\n"
                "</device>\n";
    EXPECT_EQ(ReadTextFile(path_), expected);
}

TEST_F(DocumentTest, WriteThenReadRestoresTheDocumentFieldsAndDerivesMute) {
    SettingsRecord written = MarkedRecord();
    written.sampleRate = 88200;
    written.irpBuffers = 5;
    written.latency = 32;
    written.channels[1] = {90, 1}; // muted at 90: the document keeps only the volume
    written.channels[4] = {0, 0};  // volume 0: comes back muted
    written.outputSource[6] = 0;
    ASSERT_EQ(WriteRecord(path_, written), S_OK);

    // Read fills only the fields the document names. The marked fields outside the document are
    // therefore copied over first, so the whole-record comparison holds.
    SettingsRecord read = DefaultSettingsRecord();
    read.linkWeave[5] = written.linkWeave[5];
    read.modeFlagA = written.modeFlagA;
    read.firmwareRevision = written.firmwareRevision;
    ASSERT_TRUE(document_.Read(widePath_.c_str(), read));

    SettingsRecord expected = written;
    // Mute is derived from the volume: 90 comes back unmuted, and 0 comes back muted.
    expected.channels[1] = {90, 0};
    expected.channels[4] = {0, 1};
    EXPECT_TRUE(SameBytes(read, expected));
    EXPECT_EQ(read.channels[1].volume, 90);
    EXPECT_EQ(read.channels[1].mute, 0);
    EXPECT_EQ(read.channels[4].mute, 1);
}

TEST_F(DocumentTest, ReadPrintsEveryLookupItFound) {
    SettingsRecord record = MarkedRecord();
    ASSERT_TRUE(
        ReadText(DocumentWith(kDevice, "  <port id=\"0\" source_port_id=\"3\" volume=\"12\"></port>\n"
                                       "  <port volume=\"5\" id=\"2\" extra=\"x\" source_port_id=\"1\"/>\n"),
                 record));
    // Each attribute found prints as "name ==  value", and each element ends with a dashed line.
    // Lookups that find nothing print " (empty)" with no newline, so those markers run into the
    // line that follows.
    EXPECT_EQ(console_.Take(), "name ==  KALIX16\n"
                               "-----------------\n"
                               "sample_rate ==  48000\n"
                               "-----------------\n"
                               "irp_buffer ==  2\n"
                               "-----------------\n"
                               "latency ==  64\n"
                               "-----------------\n"
                               "id ==  0\n"
                               "source_port_id ==  3\n"
                               "volume ==  12\n"
                               "-----------------\n"
                               " (empty) (empty)volume ==  5\n"
                               "id ==  2\n"
                               "extra ==  x\n"
                               "-----------------\n"
                               " (empty) (empty) (empty) (empty) (empty)");
}

// Each document below changes the marked record in the stated way only.
TEST_F(DocumentTest, ReadTakesWhatTheDocumentNames) {
    using Change = std::function<void(SettingsRecord&)>;
    // This wraps the given attributes in an empty port element on its own line.
    const auto port = [](const std::string& attributes) { return "  <port " + attributes + "></port>\n"; };
    const struct {
        const char* what;
        std::string document;
        Change change;
        std::string printed; // a part of what the console shows
    } cases[] = {
        {"device without a name passes the check",
         DocumentWith("<device sample_rate=\"48000\">", port("id=\"1\" volume=\"7\"")),
         [](SettingsRecord& r) {
             // With no name attribute, the name check is skipped. irp_buffer and latency keep
             // their marked values because the document names neither.
             r.sampleRate = 48000;
             r.channels[1].volume = 7;
         },
         "sample_rate ==  48000\n"},
        {"any rate within 44100..96000 is taken as it is", DocumentWith("<device sample_rate=\"50000\">", ""),
         [](SettingsRecord& r) { r.sampleRate = 50000; }, ""},
        {"rate that is no number",
         DocumentWith("<device sample_rate=\"abc\" irp_buffer=\"9\" latency=\"16\">", ""),
         [](SettingsRecord& r) {
             // Across these cases, a refused rate, irp_buffer or latency falls back to 44100, 4
             // and 256 respectively. Here 9 buffers and a latency of 16 are refused along with the
             // rate.
             r.sampleRate = 44100;
             r.irpBuffers = 4;
             r.latency = 256;
         },
         "Invalid argument: abc\n"},
        {"rate beyond 32 bits", DocumentWith("<device sample_rate=\"99999999999999999999\">", ""),
         [](SettingsRecord& r) { r.sampleRate = 44100; },
         "Value out of range ( 44100,96000) Value: 99999999999999999999\n"},
        {"a number followed by text reads up to the text",
         DocumentWith("<device latency=\"128ms\">", port("id=\"2\" volume=\"12x\"")),
         [](SettingsRecord& r) {
             // Digits are read up to the first non-digit, so "128ms" gives 128 and "12x" gives 12,
             // unmuted.
             r.latency = 128;
             r.channels[2] = {12, 0};
         },
         ""},
        {"text with no digits at all", DocumentWith("<device latency=\"ms128\">", ""),
         [](SettingsRecord& r) { r.latency = 256; }, "Invalid argument: ms128\n"},
        {"attributes in another order",
         DocumentWith(kDevice, port("volume=\"33\" source_port_id=\"6\" id=\"3\"")),
         [](SettingsRecord& r) {
             // Attributes are matched by name, not by position.
             r.sampleRate = 48000;
             r.irpBuffers = 2;
             r.latency = 64;
             r.channels[3] = {33, 0};
             r.outputSource[3] = 6;
         },
         "volume ==  33\nsource_port_id ==  6\nid ==  3\n"},
        {"source port 8 is refused and stores 0",
         DocumentWith("<device>", port("id=\"5\" source_port_id=\"8\"")),
         [](SettingsRecord& r) { r.outputSource[5] = 0; }, "Value out of range ( 0,7) Value: 8\n"},
        {"volume out of range stores 0, which mutes",
         DocumentWith("<device>", port("id=\"6\" volume=\"128\"")),
         [](SettingsRecord& r) {
             // 128 is outside 0..127, so the volume is stored as 0, and volume 0 mutes the
             // channel.
             r.channels[6] = {0, 1};
         },
         "Value out of range ( 0,127) Value: 128\n"},
        {"only the first 12 attributes are examined",
         DocumentWith("<device>",
                      port("id=\"7\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" "
                           "a9=\"\" a10=\"\" source_port_id=\"2\" volume=\"9\"")),
         [](SettingsRecord& r) { r.outputSource[7] = 2; }, ""},
        {"a key beyond the first 12 attributes does not match",
         DocumentWith("<device>",
                      port("a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" "
                           "a10=\"\" a11=\"\" a12=\"\" id=\"0\" volume=\"9\"")),
         [](SettingsRecord&) {}, ""},
        {"first matching port wins",
         DocumentWith("<device>", port("id=\"2\" volume=\"1\"") + port("id=\"2\" volume=\"2\"")),
         [](SettingsRecord& r) {
             // A later port with the same id is ignored.
             r.channels[2] = {1, 0};
         },
         ""},
        {"a port without its own values keeps them, whatever came before",
         DocumentWith("<device>", port("id=\"3\" source_port_id=\"0\" volume=\"0\"") + port("id=\"4\"")),
         [](SettingsRecord& r) {
             // Port 4 names no source or volume, so it keeps its marked values rather than port
             // 3's zeros.
             r.outputSource[3] = 0;
             r.channels[3] = {0, 1};
         },
         ""},
        {"ports elsewhere in the document count too", "<root><port id=\"1\" volume=\"3\"/></root>",
         [](SettingsRecord& r) {
             // Ports are taken from anywhere in the document. No device element is needed, and
             // without one there is no name to check.
             r.channels[1] = {3, 0};
         },
         ""},
        {"no device and no ports", "<settings/>", [](SettingsRecord&) {}, ""},
    };
    // In the twelve-attribute case, id and a1 to a10 fill eleven slots, so source_port_id is the
    // twelfth and is taken, while volume, the thirteenth, is not. In the next case id itself is
    // the thirteenth, so that port matches nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsRecord record = MarkedRecord();
        SettingsRecord expected = MarkedRecord();
        c.change(expected);
        EXPECT_TRUE(ReadText(c.document, record));
        EXPECT_TRUE(SameBytes(record, expected));
        const std::string printed = console_.Take();
        // An empty expected fragment matches any output.
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
}

// The record is left as it was, with a message saying why.
TEST_F(DocumentTest, ReadRefusesDocumentsItCannotTakeWhole) {
    std::string full;
    {
        // A document written from the default record supplies the text that the truncated case
        // cuts short.
        ASSERT_EQ(WriteRecord(path_, DefaultSettingsRecord()), S_OK);
        // The full text is taken in its own block so that the file at path_ can be overwritten by
        // each case below.
        full = ReadTextFile(path_);
    }
    const struct {
        const char* what;
        std::string document; // empty: no file at all
        std::string path;
        std::string printed;
    } cases[] = {
        {"wrong device name", DocumentWith("<device name=\"KALIX8\" sample_rate=\"48000\">", ""), path_,
         "name ==  KALIX8\nfound wrong device name in XML\n"},
        {"device name that only starts right", DocumentWith("<device name=\"KALIX16 \">", ""), path_,
         "found wrong device name in XML\n"},
        {"missing file", "", folder_.File("absent.xml"), "File not found !\n"},
        {"missing folder", "", folder_.File("absent/settings.xml"), "Path not found !\n"},
        {"DOCTYPE", "<!DOCTYPE device [<!ENTITY k \"KALIX16\">]>\n<device name=\"&k;\"/>", path_,
         "Error reading XML settings, error is c00cee3a\n"},
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE device SYSTEM \"/etc/passwd\">\n<device name=\"KALIX16\"/>",
         path_, "error is c00cee3a\n"},
        {"undeclared entity", DocumentWith(kDevice, "  <port id=\"1\" volume=\"&v;\"/>\n"), path_,
         "error is c00cee3d\n"},
        {"truncated among the ports", full.substr(0, full.find("<port id=\"5\"") + 8), path_,
         "error is c00cee2d\n"},
        {"not XML", "sample_rate=48000\nlatency=64\n", path_, "error is c00cee2d\n"},
        {"a folder", "", folder_.Path(), "Error creating file reader, error is 80070005\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases with no document write nothing, so the path is left absent or, in the folder case,
        // stays a folder.
        if (!c.document.empty()) {
            WriteTextFile(c.path, c.document);
        }
        SettingsRecord record = MarkedRecord();
        EXPECT_FALSE(document_.Read(TempFolder::Wide(c.path).c_str(), record));
        // Every refusal, whether from the name check, the file, or the XML reader, must leave the
        // marked record untouched.
        EXPECT_TRUE(SameBytes(record, MarkedRecord()));
        const std::string printed = console_.Take();
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
}

// With TRUE, Find returns only the first attribute named by the key. With FALSE, it returns every
// attribute of the first element whose key attribute has the given value, in document order, and
// ends the list with an empty name. A miss returns S_FALSE.
TEST_F(DocumentTest, FindFirstMatchOrAllAttributesInOrder) {
    WriteTextFile(path_, "<d><port id=\"1\" b=\"x\"/><port a=\"q\" id=\"2\" b=\"y\"/><!--c--><device x=\"1\" "
                         "latency=\"64\"/></d>");
    DocumentAttributes names;
    DocumentAttributes values;
    // The port elements earlier in the document do not count, because the element name must be
    // device.
    EXPECT_EQ(document_.Find(widePath_.c_str(), u"device", u"latency", u"", TRUE, names, values), S_OK);
    EXPECT_EQ(Narrow(names[0].c_str()) + "=" + Narrow(values[0].c_str()), "latency=64");

    EXPECT_EQ(document_.Find(widePath_.c_str(), u"port", u"id", u"2", FALSE, names, values), S_OK);
    EXPECT_EQ(Narrow(names[0].c_str()), "a");
    EXPECT_EQ(Narrow(names[1].c_str()) + "=" + Narrow(values[1].c_str()), "id=2");
    EXPECT_EQ(Narrow(names[2].c_str()) + "=" + Narrow(values[2].c_str()), "b=y");
    // The empty name after the last attribute marks where the list ends.
    EXPECT_TRUE(names[3].empty());

    EXPECT_EQ(document_.Find(widePath_.c_str(), u"port", u"id", u"3", FALSE, names, values), S_FALSE);
    EXPECT_EQ(document_.Find(widePath_.c_str(), u"device", u"name", u"", TRUE, names, values), S_FALSE);
    // Only the two misses print anything, as " (empty)" markers.
    EXPECT_EQ(console_.Take(), " (empty) (empty) (empty) (empty) (empty) (empty)");

    WriteTextFile(path_, "<!DOCTYPE d><d/>");
    // A DOCTYPE makes the reader fail, and Find passes that failure back as its result.
    EXPECT_EQ(document_.Find(widePath_.c_str(), u"d", u"x", u"", TRUE, names, values), WC_E_DTDPROHIBITED);
    EXPECT_EQ(console_.Take(), "") << "the reader's failure is returned without a message";
}

// Leading blanks and a sign are accepted. Digits are read up to the first non-digit, so "0x10"
// gives 0 and "1 2" gives 1. Text with no leading digit is an invalid argument. A number outside
// min..max, even one beyond 32 bits, is refused and printed as written. In every refused case the
// value ends as -1, the value it started with.
TEST_F(DocumentTest, ParseNumber) {
    const struct {
        const WCHAR* text;
        int min;
        int max;
        bool parsed;
        int value;
        const char* printed;
    } cases[] = {
        {u"5", 2, 5, true, 5, ""},
        {u"7", 2, 5, false, -1, "Value out of range ( 2,5) Value: 7\n"},
        {u"1", 2, 5, false, -1, "Value out of range ( 2,5) Value: 1\n"},
        {u"  +3 ", 0, 7, true, 3, ""},
        {u"-0", 0, 7, true, 0, ""},
        {u"-1", 0, 7, false, -1, "Value out of range ( 0,7) Value: -1\n"},
        {u"2147483647", 0, 127, false, -1, "Value out of range ( 0,127) Value: 2147483647\n"},
        {u"4294967296", 0, 127, false, -1, "Value out of range ( 0,127) Value: 4294967296\n"},
        {u"-99999999999999999999999", 0, 127, false, -1,
         "Value out of range ( 0,127) Value: -99999999999999999999999\n"},
        {u"", 0, 7, false, -1, "Invalid argument: \n"},
        {u"abc", 0, 7, false, -1, "Invalid argument: abc\n"},
        {u"-", 0, 7, false, -1, "Invalid argument: -\n"},
        {u"12abc", 0, 127, true, 12, ""},
        {u"0x10", 0, 127, true, 0, ""},
        {u"1 2", 0, 127, true, 1, ""},
        {u"200x", 0, 127, false, -1, "Value out of range ( 0,127) Value: 200x\n"},
        {u"+x5", 0, 127, false, -1, "Invalid argument: +x5\n"},
        {nullptr, 0, 7, false, -1, "Invalid argument: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        int value = -1;
        // ParseNumber returns a BOOL, so it is compared against FALSE before being matched with
        // the expected bool.
        EXPECT_EQ(document_.ParseNumber(c.text, value, c.min, c.max) != FALSE, c.parsed);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(console_.Take(), c.printed);
    }
}

TEST_F(DocumentTest, WriteFailuresNameTheFailingCall) {
    // A missing folder fails when the writer is created, and the printed message names that step.
    EXPECT_EQ(WriteRecord(folder_.File("absent/settings.xml"), MarkedRecord()),
              static_cast<HRESULT>(0x80070003u));
    EXPECT_EQ(console_.Take(), "Error creating file writer, error is 80070003");

    // /dev/full can be opened but takes no data, so the failure only shows at Flush.
    EXPECT_EQ(WriteRecord("/dev/full", MarkedRecord()), static_cast<HRESULT>(0x80070070u));
    EXPECT_EQ(console_.Take(), "Error, Method: Flush, error is 80070070");

    const BYTE volume = 1;
    const int32_t source = 0;
    // Zero ports and a null volume array are both refused with E_INVALIDARG.
    EXPECT_EQ(document_.Write(widePath_.c_str(), 0, &volume, &source, 44100, 4, 256), E_INVALIDARG);
    EXPECT_EQ(document_.Write(widePath_.c_str(), 1, nullptr, &source, 44100, 4, 256), E_INVALIDARG);
}

} // namespace
} // namespace kalix::testing

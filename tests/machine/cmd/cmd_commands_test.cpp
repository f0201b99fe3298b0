// Kalix16Cmd's commands reaching the simulated device: VOL sets the output gain the
// device applies (0 mutes), ROUT the source the engine plays on a port, SAVE/LOAD keep
// and restore the settings as an XML document or a registry snapshot.
#include "tests/machine/cmd/cmd_fixture.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace kalix::cmd::test {
namespace {

using Commands = CmdMachineTest;

// The text of an attribute of `node`, empty when it has none.
std::string Attribute(xmlNodePtr node, const char* name) {
    // The caller owns the string xmlGetProp returns, so it is freed once it has been copied into
    // text.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

TEST_F(Commands, VolumeSetsTheDevicesGainAndZeroMutesKeepingTheVolume) {
    // Port numbers on the command line start at 1: "vol 2" changes index 1 in both DeviceGain and
    // the record.
    CmdResult result = Run({u"vol", u"2", u"64"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "VOLUME 2 - 64\n");
    EXPECT_EQ(result.err, "");
    // The device's gain changes only once the volume frame the command queued has been played, so
    // the frame is delivered before the gain is read.
    DeliverVolumeFrames(1);
    EXPECT_EQ(DeviceGain(1), 64);
    EXPECT_EQ(DeviceGain(0), 127) << "another port changed";
    SettingsRecord record = DeviceSettings();
    EXPECT_EQ(record.channels[1].volume, 64);
    EXPECT_EQ(record.channels[1].mute, 0);

    // Command names match in any case ("vol", "VOL", "Rout").
    result = Run({u"VOL", u"2", u"0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "VOLUME 2 - 0\n");
    DeliverVolumeFrames(1);
    EXPECT_EQ(DeviceGain(1), 0);
    record = DeviceSettings();
    EXPECT_EQ(record.channels[1].volume, 64) << "muting keeps the stored volume";
    EXPECT_EQ(record.channels[1].mute, 1);

    // A nonzero volume clears the mute and replaces the stored volume.
    result = Run({u"VOL", u"2", u"100"});
    EXPECT_EQ(result.status, 0);
    DeliverVolumeFrames(1);
    EXPECT_EQ(DeviceGain(1), 100);
    record = DeviceSettings();
    EXPECT_EQ(record.channels[1].volume, 100);
    EXPECT_EQ(record.channels[1].mute, 0);
}

TEST_F(Commands, RoutingChangesTheSourceTheDevicePlaysOnThePort) {
    // Both numbers start at 1: port 1, source 5 stores source 4 at index 0.
    const CmdResult result = Run({u"Rout", u"1", u"5"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "ROUTING: 1 - 5\n");
    EXPECT_EQ(result.err, "");
    const SettingsRecord record = DeviceSettings();
    EXPECT_EQ(record.outputSource[0], 4);
    EXPECT_EQ(record.outputSource[1], 1) << "another port changed";
    EXPECT_EQ(EngineOutputSource(0), 4);

    // The last port: index 7 gets source 0.
    EXPECT_EQ(Run({u"ROUT", u"8", u"1"}).out, "ROUTING: 8 - 1\n");
    EXPECT_EQ(DeviceSettings().outputSource[7], 0);
    EXPECT_EQ(EngineOutputSource(7), 0);
}

TEST_F(Commands, SaveXmlWritesAWellFormedDocumentThatLoadRestores) {
    SettingsRecord saved = DeviceSettings();
    saved.sampleRate = 48000;
    saved.latency = 512;
    saved.irpBuffers = 3;
    saved.outputSource[2] = 6;
    saved.channels[3] = {90, 1};
    saved.channels[5] = {33, 0};
    ApplyToDevice(saved);
    // The space in the name checks that the path reaches the command as one argument.
    const std::string path = File("settings file.xml");

    CmdResult result = Run({u"save", u"xml", Wide(path)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    // XML_PARSE_NONET keeps the parser from any network fetch while it checks the file.
    xmlDocPtr document = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(document, nullptr) << "not well-formed";
    xmlNodePtr device = xmlDocGetRootElement(document);
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(device->name), "device");
    EXPECT_EQ(Attribute(device, "name"), "KALIX16");
    EXPECT_EQ(Attribute(device, "sample_rate"), "48000");
    EXPECT_EQ(Attribute(device, "irp_buffer"), "3");
    EXPECT_EQ(Attribute(device, "latency"), "512");
    int ports = 0;
    // Whitespace text nodes are skipped. Ports are counted in document order, so each id must
    // equal its position, from 0.
    for (xmlNodePtr port = device->children; port != nullptr; port = port->next) {
        if (port->type != XML_ELEMENT_NODE) {
            continue;
        }
        EXPECT_EQ(Attribute(port, "id"), std::to_string(ports));
        EXPECT_EQ(Attribute(port, "source_port_id"), std::to_string(saved.outputSource[ports]));
        EXPECT_EQ(Attribute(port, "volume"), std::to_string(saved.channels[ports].volume));
        ++ports;
    }
    EXPECT_EQ(ports, 8);
    xmlFreeDoc(document);

    // Elsewhere meanwhile. Each volume frame is played before the next command: a
    // command's apply restarts the streams, which drops codec bytes not yet sent.
    ASSERT_EQ(Run({u"ROUT", u"3", u"1"}).status, 0);
    ASSERT_EQ(Run({u"VOL", u"6", u"127"}).status, 0);
    DeliverVolumeFrames(1);
    ASSERT_EQ(Run({u"VOL", u"4", u"5"}).status, 0);
    DeliverVolumeFrames(1);

    result = Run({u"LOAD", u"XML", Wide(path)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Matched verbatim, with its two spaces.
    EXPECT_NE(result.out.find("name ==  KALIX16\n"), std::string::npos) << result.out;
    const SettingsRecord loaded = DeviceSettings();
    EXPECT_EQ(loaded.sampleRate, 48000u);
    EXPECT_EQ(loaded.latency, 512u);
    EXPECT_EQ(loaded.irpBuffers, 3u);
    EXPECT_EQ(loaded.outputSource[2], 6);
    // The document holds volumes only: a muted channel comes back unmuted at its volume.
    EXPECT_EQ(loaded.channels[3].volume, 90);
    EXPECT_EQ(loaded.channels[3].mute, 0);
    EXPECT_EQ(loaded.channels[5].volume, 33);
    // Eight frames are played so the loaded gain of every port reaches the device before it is
    // read.
    DeliverVolumeFrames(8);
    EXPECT_EQ(DeviceGain(3), 90);
    EXPECT_EQ(DeviceGain(5), 33);
}

TEST_F(Commands, SaveRegKeepsTheWholeRecordThatLoadRegApplies) {
    // Sets index 2 to 40, mutes index 6, and routes index 1 to source 7, giving the snapshot
    // values to restore.
    ASSERT_EQ(Run({u"VOL", u"3", u"40"}).status, 0);
    DeliverVolumeFrames(1);
    ASSERT_EQ(Run({u"VOL", u"7", u"0"}).status, 0);
    DeliverVolumeFrames(1);
    ASSERT_EQ(Run({u"ROUT", u"2", u"8"}).status, 0);
    const SettingsRecord saved = DeviceSettings();

    // The key name is upper-cased into the path, so "myset" here and "MySet" in the load below
    // name the same key.
    CmdResult result = Run({u"SAVE", u"REG", u"myset"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Successfull created: Software\\QEL\\KALIX16_CMD\\MYSET regkey\n");
    EXPECT_EQ(result.err, "");

    ASSERT_EQ(Run({u"VOL", u"3", u"100"}).status, 0);
    DeliverVolumeFrames(1);
    ASSERT_EQ(Run({u"VOL", u"7", u"20"}).status, 0);
    DeliverVolumeFrames(1);
    ASSERT_EQ(Run({u"ROUT", u"2", u"2"}).status, 0);
    // Shows that 100 is in effect before the load brings back 40.
    EXPECT_EQ(DeviceGain(2), 100);

    result = Run({u"load", u"reg", u"MySet"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Successfull read from : Software\\QEL\\KALIX16_CMD\\MYSET\\Mixer regkey\n");
    EXPECT_EQ(result.err, "");
    const SettingsRecord loaded = DeviceSettings();
    // The registry snapshot restores the mute flags too, unlike the XML document.
    for (unsigned port = 0; port < kOutputPortCount; ++port) {
        EXPECT_EQ(loaded.channels[port].volume, saved.channels[port].volume) << port;
        EXPECT_EQ(loaded.channels[port].mute, saved.channels[port].mute) << port;
        EXPECT_EQ(loaded.outputSource[port], saved.outputSource[port]) << port;
    }
    DeliverVolumeFrames(8);
    EXPECT_EQ(DeviceGain(2), 40);
    EXPECT_EQ(DeviceGain(6), 0) << "a muted channel plays at gain 0";
    EXPECT_EQ(EngineOutputSource(1), 7);
}

TEST_F(Commands, LoadXmlTakesWhatTheDocumentNamesAndOnlyTheFirstTwelveAttributes) {
    const std::string path = File("partial.xml");
    // A hand-written document, in the 0-based ids and sources that SAVE XML writes.
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Ports 0-2 and 4, 6, 7 are missing; port 5 has its volume as the 13th attribute.
    std::fputs("<?xml version=\"1.0\"?>\n<device name=\"KALIX16\">\n"
               "<port volume=\"0\" id=\"3\" source_port_id=\"6\"></port>\n"
               "<port id=\"5\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" "
               "a10=\"\" a11=\"\" volume=\"1\"/>\n</device>\n",
               file);
    std::fclose(file);
    const SettingsRecord before = DeviceSettings();

    const CmdResult result = Run({u"LOAD", u"XML", Wide(path)});
    EXPECT_EQ(result.status, 0);
    const SettingsRecord after = DeviceSettings();
    // In the document, id and source_port_id are 0-based and stored as written: id 3 and source 6
    // set outputSource[3] to 6. Its volume of 0 loads as a mute.
    EXPECT_EQ(after.outputSource[3], 6);
    EXPECT_EQ(after.channels[3].mute, 1);
    // Port 5's volume is its 13th attribute, past the first twelve that are read, so it stays
    // unchanged.
    EXPECT_EQ(after.channels[5].volume, before.channels[5].volume);
    // The device element has no sample_rate, so the rate is left as it was.
    EXPECT_EQ(after.sampleRate, before.sampleRate);
    for (unsigned port : {0u, 1u, 2u, 4u, 6u, 7u}) {
        EXPECT_EQ(after.outputSource[port], before.outputSource[port]) << port;
        EXPECT_EQ(after.channels[port].volume, before.channels[port].volume) << port;
    }
}

} // namespace
} // namespace kalix::cmd::test

// Kalix16Wdm's filters as a kernel-streaming client sees them: the twelve subdevices, their
// pins, nodes, physical connections and properties, and pin creation.
#include <cstring>

#include "tests/machine/wdm/wdm_fixture.h"

namespace kalix::wdm_test {
namespace {

using ks_client::KsFile;

// Checks the filters a kernel-streaming client sees on the test machine, through KsFile property
// requests on filter handles the fixture opens. Each small helper wraps one pin, topology or
// intersection request, decodes the answer and reports failures through EXPECT so the test keeps
// going. Items and Intersect can first ask with no buffer to learn the size. The tests walk six
// pairs by number, pair n being QEL_Waven beside QEL_Mixern. kTopologyPinNames holds one expected
// pin name per pair, indexed by pair minus one and compared as text through GuidText.
const GUID kTopologyPinNames[6] = {
    {0x9998E8A7, 0xE191, 0x4F3A, {0x8A, 0xA2, 0x83, 0x6F, 0xF2, 0xED, 0x95, 0x0C}},
    {0x4F8C3292, 0xFA1C, 0x40CB, {0x80, 0x8C, 0x4E, 0xC2, 0x96, 0x55, 0x96, 0x2F}},
    {0x282C2290, 0xCAF6, 0x439C, {0x91, 0xD5, 0x09, 0x67, 0xA9, 0xAA, 0x58, 0x74}},
    {0x498F59E6, 0x76A6, 0x49F7, {0xA6, 0x28, 0x76, 0xB0, 0x3F, 0x49, 0xB0, 0x55}},
    {0x284C6FED, 0x301E, 0x42E5, {0x90, 0x82, 0xE6, 0x46, 0x08, 0x3D, 0x3E, 0xE3}},
    {0x0CF36361, 0xBD97, 0x4E16, {0xB3, 0xA8, 0x73, 0xE7, 0x13, 0xAB, 0xFC, 0x3D}},
};

// One end of a physical connection: the request status, the far filter's name and its pin. filter
// is empty and pin is 0 when the request fails.
struct PhysicalEnd {
    NTSTATUS status;
    std::string filter;
    ULONG pin;
};

PhysicalEnd Physical(KsFile& filter, ULONG pin) {
    KSP_PIN request = ks_client::GetPin(KSPROPERTY_PIN_PHYSICALCONNECTION, pin);
    // 2048 bytes leave room for the variable-length symbolic link after the fixed
    // KSPIN_PHYSICALCONNECTION fields.
    alignas(8) UCHAR value[2048] = {};
    ULONG_PTR information = 0;
    const NTSTATUS status = filter.Property(&request, sizeof request, value, sizeof value, &information);
    if (!NT_SUCCESS(status)) {
        return {status, {}, 0};
    }
    const auto* answer = reinterpret_cast<const KSPIN_PHYSICALCONNECTION*>(value);
    // The answer's Size must equal the bytes returned, link included.
    EXPECT_EQ(answer->Size, information);
    std::u16string link(reinterpret_cast<const char16_t*>(answer->SymbolicLinkName));
    // The narrowed reference of the link is what the tests compare with filter names such as
    // QEL_Mixer1.
    return {status, Narrow(ks_client::ReferenceOf(link)), answer->Pin};
}

ULONG PinUlong(KsFile& filter, ULONG id, ULONG pin) {
    KSP_PIN request = ks_client::GetPin(id, pin);
    // Seeded with 0xDEAD so an answer that never writes the value fails against the small dataflow
    // and communication constants tested.
    ULONG value = 0xDEAD;
    EXPECT_EQ(filter.Property(&request, sizeof request, &value, sizeof value), STATUS_SUCCESS);
    return value;
}

GUID PinCategory(KsFile& filter, ULONG pin) {
    KSP_PIN request = ks_client::GetPin(KSPROPERTY_PIN_CATEGORY, pin);
    GUID value{};
    EXPECT_EQ(filter.Property(&request, sizeof request, &value, sizeof value), STATUS_SUCCESS);
    return value;
}

std::u16string PinName(KsFile& filter, ULONG pin) {
    KSP_PIN request = ks_client::GetPin(KSPROPERTY_PIN_NAME, pin);
    // Zeroed, so a name shorter than 64 characters arrives terminated.
    char16_t value[64] = {};
    if (filter.Property(&request, sizeof request, value, sizeof value) != STATUS_SUCCESS) {
        // Any non-success status becomes a marker that matches no GuidText, so a missing name
        // fails the comparison.
        return u"(none)";
    }
    return value;
}

// A KSMULTIPLE_ITEM answer's items.
template <typename T> std::vector<T> Items(KsFile& filter, ULONG id) {
    KSPROPERTY request = ks_client::Get(KSPROPSETID_Topology, id);
    ULONG_PTR size = 0;
    // The first pass sends no buffer. The filter must answer STATUS_BUFFER_OVERFLOW with the byte
    // count, and the second pass asks with exactly that size.
    EXPECT_EQ(filter.Property(&request, sizeof request, nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
    std::vector<UCHAR> value(size);
    EXPECT_EQ(filter.Property(&request, sizeof request, value.data(), static_cast<ULONG>(size)),
              STATUS_SUCCESS);
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, value.data(), sizeof header);
    // The header's Size counts itself plus all items, so two 16-byte KSTOPOLOGY_CONNECTION items
    // give 8 + 32 = 40.
    EXPECT_EQ(header.Size, size);
    std::vector<T> items(header.Count);
    // Skipped for Count 0, so an empty node list copies nothing.
    if (header.Count > 0) {
        std::memcpy(static_cast<void*>(items.data()), value.data() + sizeof header, header.Count * sizeof(T));
    }
    return items;
}

// What a client that takes anything up to 8 channels, 16 bits, 44.1 to 96 kHz asks for.
KSDATARANGE_AUDIO ClientRange(ULONG maxChannels, ULONG maxBits) {
    // Zero-initialized, so fields not set here, such as the flags and sample size, are 0.
    KSDATARANGE_AUDIO range{};
    // FormatSize covers the whole audio range, not just its KSDATARANGE part.
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maxChannels;
    // Only the channel count and top bit depth vary. The 16-bit minimum and the 44.1 to 96 kHz
    // span match the range the wave pins advertise.
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = 44100;
    range.MaximumSampleFrequency = 96000;
    return range;
}

struct Intersection {
    NTSTATUS status;
    ULONG_PTR information;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
};

Intersection Intersect(KsFile& filter, ULONG pin, const KSDATARANGE_AUDIO& range, ULONG outputBytes) {
    // Laid out as the property expects: the pin request, then a KSMULTIPLE_ITEM listing one range,
    // then 4 zero bytes of pad.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM header;
        KSDATARANGE_AUDIO range;
        UCHAR pad[4];
    } request{};
    request.pin = ks_client::GetPin(KSPROPERTY_PIN_DATAINTERSECTION, pin);
    // Size counts the header and the single range; Count is 1.
    request.header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    request.range = range;
    Intersection result{};
    alignas(8) UCHAR value[256] = {};
    // outputBytes 0 sends no buffer. The tests use this to learn the needed size: 104 bytes, a
    // KSDATAFORMAT plus a WAVEFORMATEXTENSIBLE.
    result.status = filter.Property(&request, sizeof request, outputBytes > 0 ? value : nullptr, outputBytes,
                                    &result.information);
    // Copied whatever the status; when nothing was written, format stays all zero.
    std::memcpy(&result.format, value, sizeof result.format);
    return result;
}

TEST_F(WdmTest, TwelveSubdevicesWithTheirInterfaces) {
    // Every one of the twelve subdevices is an audio filter, and only the six mixers are topology
    // filters.
    EXPECT_EQ(Names(KSCATEGORY_AUDIO),
              (std::vector<std::string>{"QEL_Mixer1", "QEL_Mixer2", "QEL_Mixer3", "QEL_Mixer4", "QEL_Mixer5",
                                        "QEL_Mixer6", "QEL_Wave1", "QEL_Wave2", "QEL_Wave3", "QEL_Wave4",
                                        "QEL_Wave5", "QEL_Wave6"}));
    EXPECT_EQ(Names(KSCATEGORY_TOPOLOGY),
              (std::vector<std::string>{"QEL_Mixer1", "QEL_Mixer2", "QEL_Mixer3", "QEL_Mixer4", "QEL_Mixer5",
                                        "QEL_Mixer6"}));
    // The capture-only pair renders nothing, the multichannel pair captures nothing.
    EXPECT_EQ(Names(KSCATEGORY_RENDER),
              (std::vector<std::string>{"QEL_Wave1", "QEL_Wave2", "QEL_Wave3", "QEL_Wave4", "QEL_Wave6"}));
    EXPECT_EQ(Names(KSCATEGORY_CAPTURE),
              (std::vector<std::string>{"QEL_Wave1", "QEL_Wave2", "QEL_Wave3", "QEL_Wave4", "QEL_Wave5"}));
}

TEST_F(WdmTest, PhysicalConnectionsJoinEachPair) {
    for (int pair = 1; pair <= 6; ++pair) {
        SCOPED_TRACE(pair);
        const std::string wave = "QEL_Wave" + std::to_string(pair);
        const std::string mixer = "QEL_Mixer" + std::to_string(pair);
        KsFile waveFilter;
        KsFile mixerFilter;
        OpenFilter(wave, waveFilter);
        OpenFilter(mixer, mixerFilter);
        // Pin 1 is the wave filter's render bridge and pin 3 its capture bridge.
        const PhysicalEnd render = Physical(waveFilter, 1);
        const PhysicalEnd capture = Physical(waveFilter, 3);
        if (pair == 5) {
            EXPECT_EQ(render.status, STATUS_NOT_FOUND) << "Wave5 has no render connection";
        } else {
            EXPECT_EQ(render.status, STATUS_SUCCESS);
            EXPECT_EQ(render.filter, mixer);
            EXPECT_EQ(render.pin, 0u);
            // The mixer's pin 0 leads back to the wave's pin 1, so the render connection is
            // reported from both ends.
            const PhysicalEnd back = Physical(mixerFilter, 0);
            EXPECT_EQ(back.filter, wave);
            EXPECT_EQ(back.pin, 1u);
        }
        if (pair == 6) {
            EXPECT_EQ(capture.status, STATUS_NOT_FOUND) << "Wave6 has no capture connection";
        } else {
            EXPECT_EQ(capture.status, STATUS_SUCCESS);
            EXPECT_EQ(capture.filter, mixer);
            EXPECT_EQ(capture.pin, 3u);
        }
        // Pin 0, the streaming sink, has no physical connection on any pair.
        EXPECT_EQ(Physical(waveFilter, 0).status, STATUS_NOT_FOUND);
    }
}

TEST_F(WdmTest, TopologyDescriptionsPerPair) {
    for (int pair = 1; pair <= 6; ++pair) {
        SCOPED_TRACE(pair);
        const ULONG index = static_cast<ULONG>(pair - 1);
        KsFile mixer;
        OpenFilter("QEL_Mixer" + std::to_string(pair), mixer);
        // PIN_CTYPES is a filter property, so it takes a plain KSPROPERTY with no pin id.
        KSPROPERTY count = ks_client::Get(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES);
        ULONG pins = 0;
        ASSERT_EQ(mixer.Property(&count, sizeof count, &pins, sizeof pins), STATUS_SUCCESS);
        EXPECT_EQ(pins, 4u);
        EXPECT_EQ(PinUlong(mixer, KSPROPERTY_PIN_DATAFLOW, 0), ULONG{KSPIN_DATAFLOW_IN});
        EXPECT_EQ(PinUlong(mixer, KSPROPERTY_PIN_DATAFLOW, 3), ULONG{KSPIN_DATAFLOW_OUT});
        EXPECT_EQ(PinUlong(mixer, KSPROPERTY_PIN_COMMUNICATION, 1), ULONG{KSPIN_COMMUNICATION_NONE});
        EXPECT_EQ(PinCategory(mixer, 0), KSNODETYPE_LEGACY_AUDIO_CONNECTOR);
        EXPECT_EQ(PinCategory(mixer, 3), KSNODETYPE_MICROPHONE);
        const auto connections = Items<KSTOPOLOGY_CONNECTION>(mixer, KSPROPERTY_TOPOLOGY_CONNECTIONS);
        const auto nodes = Items<GUID>(mixer, KSPROPERTY_TOPOLOGY_NODES);
        // Pairs 1 to 4 share one shape: paths from pin 0 to 1 and from 2 to 3, with no nodes. Pair
        // 5 keeps only 2 to 3, with volume and mute nodes. Pair 6 keeps only 0 to 1, as a speaker.
        if (index < 4) {
            EXPECT_EQ(PinCategory(mixer, 1), KSNODETYPE_LINE_CONNECTOR);
            EXPECT_EQ(PinCategory(mixer, 2), KSNODETYPE_LINE_CONNECTOR);
            // Both line pins of a pair carry that pair's entry of kTopologyPinNames.
            EXPECT_EQ(PinName(mixer, 1), GuidText(kTopologyPinNames[index]));
            EXPECT_EQ(PinName(mixer, 2), GuidText(kTopologyPinNames[index]));
            ASSERT_EQ(connections.size(), 2u);
            EXPECT_EQ(connections[0].FromNodePin, 0u);
            EXPECT_EQ(connections[0].ToNodePin, 1u);
            EXPECT_EQ(connections[1].FromNodePin, 2u);
            EXPECT_EQ(connections[1].ToNodePin, 3u);
            EXPECT_TRUE(nodes.empty());
        } else if (index == 4) {
            EXPECT_EQ(PinCategory(mixer, 1), KSNODETYPE_LINE_CONNECTOR);
            EXPECT_EQ(PinCategory(mixer, 2), KSNODETYPE_LINE_CONNECTOR)
                << "carried over from the pairs before";
            // Only pin 2 is checked for a name on Mixer5, using the fifth entry.
            EXPECT_EQ(PinName(mixer, 2), GuidText(kTopologyPinNames[4]));
            ASSERT_EQ(connections.size(), 1u);
            EXPECT_EQ(connections[0].FromNodePin, 2u);
            EXPECT_EQ(connections[0].ToNodePin, 3u);
            // Order matters: node 0 is volume and node 1 is mute, which is how the next test
            // addresses them.
            EXPECT_EQ(nodes, (std::vector<GUID>{KSNODETYPE_VOLUME, KSNODETYPE_MUTE}));
        } else {
            EXPECT_EQ(PinCategory(mixer, 1), KSNODETYPE_SPEAKER) << "the multichannel pair is a speaker";
            EXPECT_EQ(PinName(mixer, 1), GuidText(kTopologyPinNames[5]));
            ASSERT_EQ(connections.size(), 1u);
            EXPECT_EQ(connections[0].FromNodePin, 0u);
            EXPECT_EQ(connections[0].ToNodePin, 1u);
            EXPECT_TRUE(nodes.empty());
        }
    }
}

TEST_F(WdmTest, Mixer5VolumeAndMuteNodesAnswerNoProperty) {
    KsFile mixer;
    OpenFilter("QEL_Mixer5", mixer);
    // Neither node answers the volume or the mute property.
    for (ULONG node : {0u, 1u}) {
        for (ULONG id : {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_AUDIO_MUTE}) {
            KSP_NODE request = ks_client::NodeRequest(KSPROPSETID_Audio, id, KSPROPERTY_TYPE_GET, node);
            LONG value = 0;
            EXPECT_EQ(mixer.Property(&request, sizeof request, &value, sizeof value), STATUS_NOT_FOUND);
        }
    }
    // Node 0's topology name reads back as the text of KSAUDFNAME_WAVE_VOLUME.
    KSP_NODE name{ks_client::Get(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME), 0, 0};
    char16_t text[64] = {};
    ASSERT_EQ(mixer.Property(&name, sizeof name, text, sizeof text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), GuidText(KSAUDFNAME_WAVE_VOLUME));
}

TEST_F(WdmTest, WaveFiltersDescribeTheirPinsAndConverters) {
    for (int pair = 1; pair <= 6; ++pair) {
        SCOPED_TRACE(pair);
        KsFile wave;
        OpenFilter("QEL_Wave" + std::to_string(pair), wave);
        EXPECT_EQ(PinUlong(wave, KSPROPERTY_PIN_DATAFLOW, 0), ULONG{KSPIN_DATAFLOW_IN});
        EXPECT_EQ(PinUlong(wave, KSPROPERTY_PIN_DATAFLOW, 2), ULONG{KSPIN_DATAFLOW_OUT});
        // Pin 0 is the streaming sink clients connect to; pin 3 is a bridge with no communication.
        EXPECT_EQ(PinUlong(wave, KSPROPERTY_PIN_COMMUNICATION, 0), ULONG{KSPIN_COMMUNICATION_SINK});
        EXPECT_EQ(PinUlong(wave, KSPROPERTY_PIN_COMMUNICATION, 3), ULONG{KSPIN_COMMUNICATION_NONE});
        EXPECT_EQ(PinCategory(wave, 2), KSCATEGORY_AUDIO);
        // Pins 0 and 2 carry fixed name GUIDs, compared as text.
        EXPECT_EQ(PinName(wave, 0),
                  GuidText({0x185FEDFF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}));
        EXPECT_EQ(PinName(wave, 2),
                  GuidText({0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}));
        EXPECT_EQ(PinName(wave, 1), GuidText(KSCATEGORY_AUDIO))
            << "a pin without a name is named by its category";
        // Pin 0 allows a single instance, and none is open yet.
        KSP_PIN instances = ks_client::GetPin(KSPROPERTY_PIN_CINSTANCES, 0);
        KSPIN_CINSTANCES counts{};
        ASSERT_EQ(wave.Property(&instances, sizeof instances, &counts, sizeof counts), STATUS_SUCCESS);
        EXPECT_EQ(counts.PossibleCount, 1u);
        EXPECT_EQ(counts.CurrentCount, 0u);
        KSP_PIN ranges = ks_client::GetPin(KSPROPERTY_PIN_DATARANGES, 0);
        alignas(8) UCHAR value[256] = {};
        ASSERT_EQ(wave.Property(&ranges, sizeof ranges, value, sizeof value), STATUS_SUCCESS);
        KSDATARANGE_AUDIO range;
        // The first data range follows the KSMULTIPLE_ITEM header. Every pair advertises this same
        // range, up to 8 channels.
        std::memcpy(&range, value + sizeof(KSMULTIPLE_ITEM), sizeof range);
        EXPECT_EQ(range.MaximumChannels, 8u);
        EXPECT_EQ(range.MinimumBitsPerSample, 16u);
        EXPECT_EQ(range.MaximumBitsPerSample, 32u);
        EXPECT_EQ(range.MinimumSampleFrequency, 44100u);
        EXPECT_EQ(range.MaximumSampleFrequency, 96000u);
        const auto nodes = Items<GUID>(wave, KSPROPERTY_TOPOLOGY_NODES);
        // Converter nodes follow the categories: pair 5 only captures, so it has only an ADC; pair
        // 6 only renders, so it has only a DAC.
        if (pair <= 4) {
            EXPECT_EQ(nodes, (std::vector<GUID>{KSNODETYPE_DAC, KSNODETYPE_ADC}));
        } else if (pair == 5) {
            EXPECT_EQ(nodes, std::vector<GUID>{KSNODETYPE_ADC});
        } else {
            EXPECT_EQ(nodes, std::vector<GUID>{KSNODETYPE_DAC});
        }
    }
}

TEST_F(WdmTest, ComponentIdSizeRules) {
    KsFile wave;
    OpenFilter("QEL_Wave1", wave);
    KSPROPERTY get = ks_client::Get(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID);
    KSCOMPONENTID id{};
    ULONG_PTR information = 0;
    ASSERT_EQ(wave.Property(&get, sizeof get, &id, sizeof id, &information), STATUS_SUCCESS);
    // 72 bytes is sizeof(KSCOMPONENTID): four 16-byte GUIDs plus a 4-byte Version and Revision.
    EXPECT_EQ(information, 72u);
    EXPECT_EQ(id.Manufacturer,
              (GUID{0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}}));
    EXPECT_EQ(id.Name, (GUID{0xB9A541A2, 0xF146, 0x4678, {0x9E, 0xDA, 0x23, 0x2E, 0x07, 0x89, 0x6E, 0x70}}));
    EXPECT_EQ(id.Version, 1u);
    EXPECT_EQ(id.Revision, 2u);
    EXPECT_EQ(wave.Property(&get, sizeof get, nullptr, 0, &information), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(information, 72u);
    UCHAR big[80] = {};
    // Only an exact 72-byte buffer is accepted. One byte short or over is refused as invalid, not
    // as too small.
    EXPECT_EQ(wave.Property(&get, sizeof get, big, 71), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wave.Property(&get, sizeof get, big, 73), STATUS_INVALID_PARAMETER);

    // Basic support asks what the property allows rather than its value.
    KSPROPERTY support{KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_BASICSUPPORT};
    EXPECT_EQ(wave.Property(&support, sizeof support, nullptr, 0, &information), STATUS_BUFFER_OVERFLOW);
    // 40 bytes is a full KSPROPERTY_DESCRIPTION. Buffers of 1 to 3 bytes are too small even for
    // the access flags.
    EXPECT_EQ(information, 40u);
    for (ULONG bytes : {1u, 2u, 3u}) {
        EXPECT_EQ(wave.Property(&support, sizeof support, big, bytes), STATUS_BUFFER_TOO_SMALL) << bytes;
    }
    ULONG flags = 0;
    ASSERT_EQ(wave.Property(&support, sizeof support, &flags, sizeof flags, &information), STATUS_SUCCESS);
    // 0x201 is KSPROPERTY_TYPE_GET (0x1) with KSPROPERTY_TYPE_BASICSUPPORT (0x200), with no set
    // flag. A 4-byte buffer gets only these flags back.
    EXPECT_EQ(flags, 0x201u);
    EXPECT_EQ(information, 4u);
}

TEST_F(WdmTest, ChannelConfigOnTheConverterNode) {
    struct Case {
        const char* filter;
        ULONG node;
        NTSTATUS expected;
    };
    // The DAC carries it; the capture-only pair's ADC carries it; the ADC beside a DAC not.
    for (const Case& c : {Case{"QEL_Wave1", 0, STATUS_SUCCESS}, Case{"QEL_Wave5", 0, STATUS_SUCCESS},
                          Case{"QEL_Wave6", 0, STATUS_SUCCESS}, Case{"QEL_Wave1", 1, STATUS_NOT_FOUND}}) {
        SCOPED_TRACE(std::string(c.filter) + " node " + std::to_string(c.node));
        KsFile wave;
        OpenFilter(c.filter, wave);
        KSP_NODE set = ks_client::NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                                              KSPROPERTY_TYPE_SET, c.node);
        // A stereo mask, accepted wherever the node carries the property.
        ULONG mask = 0x3;
        EXPECT_EQ(wave.Property(&set, sizeof set, &mask, sizeof mask), c.expected);
    }
    KsFile wave;
    OpenFilter("QEL_Wave1", wave);
    KSP_NODE set =
        ks_client::NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, 0);
    // Each listed mask is accepted on Wave1's DAC node. The next loop's masks, from 0 to 0x1FF,
    // are refused with STATUS_INVALID_PARAMETER.
    for (ULONG mask : {0x3u, 0x33u, 0x107u, 0x3Fu, 0x60Fu, 0x70Fu, 0xFFu, 0x63Fu}) {
        EXPECT_EQ(wave.Property(&set, sizeof set, &mask, sizeof mask), STATUS_SUCCESS) << mask;
    }
    for (ULONG mask : {0x0u, 0x4u, 0x7u, 0x1FFu}) {
        EXPECT_EQ(wave.Property(&set, sizeof set, &mask, sizeof mask), STATUS_INVALID_PARAMETER) << mask;
    }
    ULONG mask = 0x3;
    // Passing 3 of the mask's 4 bytes is refused, even for a mask accepted above.
    EXPECT_EQ(wave.Property(&set, sizeof set, &mask, 3), STATUS_INVALID_PARAMETER) << "shorter than 4 bytes";
    KSP_NODE get =
        ks_client::NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_GET, 0);
    EXPECT_EQ(wave.Property(&get, sizeof get, &mask, sizeof mask), STATUS_INVALID_PARAMETER) << "set only";
}

TEST_F(WdmTest, DataIntersectionPerPin) {
    KsFile wave1;
    OpenFilter("QEL_Wave1", wave1);
    // A size query on the render sink: with no buffer the answer is STATUS_BUFFER_OVERFLOW with
    // 104 bytes.
    Intersection size = Intersect(wave1, 0, ClientRange(2, 16), 0);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size.information, 104u);
    // 100 bytes, short of 104, is reported as too small rather than invalid.
    EXPECT_EQ(Intersect(wave1, 0, ClientRange(2, 16), 100).status, STATUS_BUFFER_TOO_SMALL);
    // Pin 2, the capture pin, proposes two channels at the engine's rate as plain PCM.
    const Intersection capture = Intersect(wave1, 2, ClientRange(2, 16), 104);
    ASSERT_EQ(capture.status, STATUS_SUCCESS);
    EXPECT_EQ(capture.format.WaveFormatExt.Format.nChannels, 2);
    EXPECT_EQ(capture.format.WaveFormatExt.Format.nSamplesPerSec, 44100u) << "the engine's current rate";
    EXPECT_EQ(capture.format.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_PCM);
    // On the same pin, MaximumChannels 8 fails where 2 succeeded above.
    EXPECT_EQ(Intersect(wave1, 0, ClientRange(8, 16), 104).status, STATUS_NO_MATCH) << "stereo pairs take 2";

    KsFile wave6;
    OpenFilter("QEL_Wave6", wave6);
    // Wave6's sink, given up to 8 channels and 24 bits, proposes the eight-channel extensible
    // format with mask 0x63F and 24 valid bits in 32-bit containers.
    const Intersection multichannel = Intersect(wave6, 0, ClientRange(8, 24), 104);
    ASSERT_EQ(multichannel.status, STATUS_SUCCESS);
    EXPECT_EQ(multichannel.information, 104u);
    EXPECT_EQ(multichannel.format.WaveFormatExt.Format.nChannels, 8);
    EXPECT_EQ(multichannel.format.WaveFormatExt.dwChannelMask, 0x63Fu);
    EXPECT_EQ(multichannel.format.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(multichannel.format.WaveFormatExt.wValidBitsPerSample, 24);
    EXPECT_EQ(multichannel.format.WaveFormatExt.Format.wBitsPerSample, 32);
}

TEST_F(WdmTest, PinCreationReachesNewStreamWithTheFormat) {
    KsFile wave;
    OpenFilter("QEL_Wave1", wave);
    // The proposed format serves as the known-good connect format for the opens below.
    const Intersection proposal = Intersect(wave, 0, ClientRange(2, 16), 104);
    ASSERT_EQ(proposal.status, STATUS_SUCCESS);
    const std::u16string link = LinkOf("QEL_Wave1");

    KsFile pin;
    // A format the filter accepts reaches the miniport, which makes a stream of it.
    EXPECT_EQ(pin.Open(link, ks_client::PinConnect(0, &proposal.format.DataFormat)), STATUS_SUCCESS);
    // Closed so the following opens start with no instance held.
    pin.Close();
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE mono = proposal.format;
    mono.WaveFormatExt.Format.nChannels = 1;
    EXPECT_EQ(pin.Open(link, ks_client::PinConnect(0, &mono.DataFormat)), STATUS_INVALID_PARAMETER)
        << "NewStream judged the format";
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE video = proposal.format;
    // A specifier GUID in the major format field matches none of the pin's ranges.
    video.DataFormat.MajorFormat = KSDATAFORMAT_SPECIFIER_NONE;
    EXPECT_EQ(pin.Open(link, ks_client::PinConnect(0, &video.DataFormat)), STATUS_NO_MATCH)
        << "outside the pin's ranges";
    EXPECT_EQ(pin.Open(link, ks_client::PinConnect(1, &proposal.format.DataFormat)), STATUS_NO_MATCH)
        << "a bridge pin";
    KSP_PIN instances = ks_client::GetPin(KSPROPERTY_PIN_CINSTANCES, 0);
    KSPIN_CINSTANCES counts{};
    ASSERT_EQ(wave.Property(&instances, sizeof instances, &counts, sizeof counts), STATUS_SUCCESS);
    EXPECT_EQ(counts.CurrentCount, 0u) << "refused pins hold no instance";
}

} // namespace
} // namespace kalix::wdm_test

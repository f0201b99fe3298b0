// Kernel streaming: the structures, identifiers and request codes that filters and pins
// exchange with their clients (property requests, pin connection, data formats). The
// identifiers this system names with fixed values keep them (the audio major format and
// the wave-format subtypes, which carry the format tag in Data1, the connector node types
// and the audio names); the rest are ours ({4B58nnnn-4B53-...}), declared here once.
//
// Property requests travel as IOCTL_KS_PROPERTY (METHOD_NEITHER): the input buffer holds a
// KSPROPERTY (or KSP_PIN / KSP_NODE, which start with one), the output buffer the value.
// A request with an empty output buffer asks for the value's size: the answer is
// STATUS_BUFFER_OVERFLOW with the size as the request's information.
#pragma once

#include <cstddef>

#include "platform/nt/file_access.h"
#include "platform/nt/ntdef.h"
#include "shared/guid.h"

// ---- Identifiers ----

// Property sets.
inline constexpr GUID KSPROPSETID_Pin = {
    0x4B580001, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x01}};
inline constexpr GUID KSPROPSETID_Topology = {
    0x4B580002, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x02}};
inline constexpr GUID KSPROPSETID_General = {
    0x4B580003, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x03}};
inline constexpr GUID KSPROPSETID_Audio = {
    0x4B580004, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x04}};
inline constexpr GUID KSPROPSETID_Connection = {
    0x4B580005, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x05}};

// Filter categories (device interface classes of subdevices).
inline constexpr GUID KSCATEGORY_AUDIO = {
    0x4B580006, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x06}};
inline constexpr GUID KSCATEGORY_RENDER = {
    0x4B580007, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x07}};
inline constexpr GUID KSCATEGORY_CAPTURE = {
    0x4B580008, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x08}};
inline constexpr GUID KSCATEGORY_TOPOLOGY = {
    0x4B580009, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x09}};

// Data formats.
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_WILDCARD = KSDATAFORMAT_TYPE_WILDCARD;
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WILDCARD = KSDATAFORMAT_TYPE_WILDCARD;
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The WAVEFORMATEX family: {XXXXXXXX-0000-0010-8000-00AA00389B71} with the format tag in Data1.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {
    0x4B58000A, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x0A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x4B58000B, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x0B}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x4B58000C, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x0C}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x4B58000D, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x0D}};

constexpr GUID KxWaveFormatSubtype(ULONG formatTag) {
    GUID subtype = KSDATAFORMAT_SUBTYPE_PCM;
    subtype.Data1 = formatTag;
    return subtype;
}
// True for a subtype of the WAVEFORMATEX family (any format tag).
constexpr bool KxIsWaveFormatSubtype(const GUID& subtype) {
    GUID family = subtype;
    family.Data1 = KSDATAFORMAT_SUBTYPE_PCM.Data1;
    return family == KSDATAFORMAT_SUBTYPE_PCM && subtype.Data1 <= 0xFFFF;
}

// Node types and pin categories.
inline constexpr GUID KSNODETYPE_DAC = {
    0x4B58000E, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x0E}};
inline constexpr GUID KSNODETYPE_ADC = {
    0x4B58000F, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x0F}};
inline constexpr GUID KSNODETYPE_VOLUME = {
    0x4B580010, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x10}};
inline constexpr GUID KSNODETYPE_MUTE = {
    0x4B580011, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x11}};
inline constexpr GUID KSNODETYPE_SPEAKER = {
    0x4B580012, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x12}};
inline constexpr GUID KSNODETYPE_MICROPHONE = {
    0x4B580013, 0x4B53, 0x0001, {0x80, 0x00, 0x4B, 0x61, 0x6C, 0x69, 0x78, 0x13}};
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {
    0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_LEGACY_AUDIO_CONNECTOR = {
    0xDFF21FE4, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Names.
inline constexpr GUID KSAUDFNAME_VOLUME_CONTROL = {
    0x185FEDF7, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_WAVE_VOLUME = {
    0x185FEDE5, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_WAVE_MUTE = {
    0x185FEDE6, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// The name under which a pin is created on a filter: "\<filter>\<KSSTRING_Pin>\" followed
// by the KSPIN_CONNECT and its KSDATAFORMAT.
inline constexpr const WCHAR* KSSTRING_Pin = u"{4B580100-4B53-0002-8000-4B616C697800}";

// ---- Requests ----

inline constexpr ULONG IOCTL_KS_PROPERTY = CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KS_WRITE_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_KS_READ_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS);

// KSPROPERTY.Flags.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24);

struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
};
static_assert(sizeof(KSP_PIN) == 32);

struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
static_assert(sizeof(KSP_NODE) == 32);

// A counted list of items that follow it.
struct KSMULTIPLE_ITEM {
    ULONG Size; // bytes, this header included
    ULONG Count;
};
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// Access flags of a property as basic support reports them.
struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

// Property ids of KSPROPSETID_Pin.
enum KSPROPERTY_PIN : ULONG {
    KSPROPERTY_PIN_CINSTANCES = 0,
    KSPROPERTY_PIN_CTYPES = 1,
    KSPROPERTY_PIN_DATAFLOW = 2,
    KSPROPERTY_PIN_DATARANGES = 3,
    KSPROPERTY_PIN_DATAINTERSECTION = 4,
    KSPROPERTY_PIN_INTERFACES = 5,
    KSPROPERTY_PIN_MEDIUMS = 6,
    KSPROPERTY_PIN_COMMUNICATION = 7,
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,
    KSPROPERTY_PIN_NAME = 12,
};
// Property ids of KSPROPSETID_Topology.
enum KSPROPERTY_TOPOLOGY : ULONG {
    KSPROPERTY_TOPOLOGY_CATEGORIES = 0,
    KSPROPERTY_TOPOLOGY_NODES = 1,
    KSPROPERTY_TOPOLOGY_CONNECTIONS = 2,
    KSPROPERTY_TOPOLOGY_NAME = 3,
};
// Property ids of KSPROPSETID_General.
inline constexpr ULONG KSPROPERTY_GENERAL_COMPONENTID = 0;
// Property ids of KSPROPSETID_Audio used here.
inline constexpr ULONG KSPROPERTY_AUDIO_VOLUMELEVEL = 4;
inline constexpr ULONG KSPROPERTY_AUDIO_MUTE = 5;
inline constexpr ULONG KSPROPERTY_AUDIO_POSITION = 13;
inline constexpr ULONG KSPROPERTY_AUDIO_CHANNEL_CONFIG = 22;
// Property ids of KSPROPSETID_Connection.
enum KSPROPERTY_CONNECTION : ULONG {
    KSPROPERTY_CONNECTION_STATE = 0,
    KSPROPERTY_CONNECTION_PRIORITY = 1,
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
};

enum KSPIN_DATAFLOW : ULONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : ULONG {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
};

struct KSPIN_CINSTANCES {
    ULONG PossibleCount;
    ULONG CurrentCount;
};
static_assert(sizeof(KSPIN_CINSTANCES) == 8);

// The answer of KSPROPERTY_PIN_PHYSICALCONNECTION: the pin on the other filter and that
// filter's device interface link (zero-terminated, Size covers it).
struct KSPIN_PHYSICALCONNECTION {
    ULONG Size;
    ULONG Pin;
    WCHAR SymbolicLinkName[1];
};
static_assert(offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) == 8);

inline constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;
struct KSTOPOLOGY_CONNECTION {
    ULONG FromNode; // KSFILTER_NODE: a pin of the filter
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);

struct KSCOMPONENTID {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
};
static_assert(sizeof(KSCOMPONENTID) == 72);

enum KSSTATE : ULONG { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };

struct KSAUDIO_POSITION {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
static_assert(sizeof(KSAUDIO_POSITION) == 16);

inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;
inline constexpr ULONG FILE_LONG_ALIGNMENT = 0x00000003;
struct KSALLOCATOR_FRAMING {
    ULONG OptionsFlags; // requirement flags
    ULONG PoolType;
    ULONG Frames;
    ULONG FrameSize;
    ULONG FileAlignment;
    ULONG Reserved;
};
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

struct KSPRIORITY {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
};

// What a pin create carries after its name: the pin to create and, right after this
// structure, the KSDATAFORMAT (with its format-specific tail).
struct KSPIN_CONNECT {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle; // null: a sink pin
    KSPRIORITY Priority;
};
static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48);

// ---- Data formats and ranges ----

struct KSDATAFORMAT {
    ULONG FormatSize; // bytes, the specifier's tail included
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64);

struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 84);

inline constexpr USHORT WAVE_FORMAT_PCM = 0x0001;
inline constexpr USHORT WAVE_FORMAT_DOLBY_AC3_SPDIF = 0x0092;
inline constexpr USHORT WAVE_FORMAT_WMA_SPDIF = 0x0164;
inline constexpr USHORT WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
struct WAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize; // bytes that follow this structure
};
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    USHORT wValidBitsPerSample;
    ULONG dwChannelMask;
    GUID SubFormat;
};
struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// ---- Stream requests ----

// A pin's stream requests (IOCTL_KS_WRITE_STREAM on a render sink pin, IOCTL_KS_READ_STREAM
// on a capture sink pin) carry one header as their input buffer. A write plays DataUsed
// bytes at Data; a read fills up to FrameExtent bytes at Data and reports the bytes filled
// in DataUsed when it completes (Information then is the header's size).
struct KSTIME {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
};
static_assert(sizeof(KSTIME) == 16);

struct KSSTREAM_HEADER {
    ULONG Size; // sizeof(KSSTREAM_HEADER)
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
};
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);

// A stream request's data may not exceed this.
inline constexpr ULONG KX_MAX_STREAM_REQUEST_BYTES = 16 * 1024 * 1024;

// Data ranges in a KSMULTIPLE_ITEM follow each other at 8-byte boundaries.
constexpr ULONG KxAlignRange(ULONG bytes) {
    return (bytes + 7u) & ~7u;
}

// The ASIO host interface as this system uses it: the driver interface IASIO (in the
// order of its virtual table, after IUnknown's three), the host's callbacks, the
// structures passed between them, and the result codes, selectors, flags and sample
// types in use. Integers the interface calls "long" are 32 bits wide, as on the
// platform it was made for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/file_stream.h"

using ASIOBool = int32_t;
using ASIOError = int32_t;
using ASIOSampleRate = double;
using ASIOSampleType = int32_t;

constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

// Results.
constexpr ASIOError ASE_OK = 0;
constexpr ASIOError ASE_SUCCESS = 0x3F4847A0;
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

// Sample types: 32-bit little-endian integers.
constexpr ASIOSampleType ASIOSTInt32LSB = 18;

// Selectors of IASIO::future.
constexpr int32_t kAsioEnableTimeCodeRead = 1;
constexpr int32_t kAsioDisableTimeCodeRead = 2;
constexpr int32_t kAsioCanTimeInfo = 10;
constexpr int32_t kAsioCanTimeCode = 11;

// Selectors of the host's asioMessage callback.
constexpr int32_t kAsioSelectorSupported = 1;
constexpr int32_t kAsioEngineVersion = 2;
constexpr int32_t kAsioResetRequest = 3;
constexpr int32_t kAsioBufferSizeChange = 4;
constexpr int32_t kAsioResyncRequest = 5;
constexpr int32_t kAsioLatenciesChanged = 6;
constexpr int32_t kAsioSupportsTimeInfo = 7;
constexpr int32_t kAsioSupportsTimeCode = 8;

// Flags of AsioTimeInfo::flags.
constexpr uint32_t kSystemTimeValid = 1u << 0;
constexpr uint32_t kSamplePositionValid = 1u << 1;
constexpr uint32_t kSampleRateValid = 1u << 2;
constexpr uint32_t kSpeedValid = 1u << 3;
constexpr uint32_t kSampleRateChanged = 1u << 4;
constexpr uint32_t kClockSourceChanged = 1u << 5;

// Room the host gives for the driver's texts.
constexpr size_t kAsioDriverNameSize = 32;
constexpr size_t kAsioErrorMessageSize = 124;
constexpr size_t kAsioChannelNameSize = 32;

// A 64-bit count in two 32-bit halves.
struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};
// Nanoseconds in two 32-bit halves.
struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
};

struct ASIOClockSource {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    int32_t channel;  // in
    ASIOBool isInput; // in
    ASIOBool isActive;
    int32_t channelGroup;
    ASIOSampleType type;
    char name[kAsioChannelNameSize];
};

struct ASIOBufferInfo {
    ASIOBool isInput;   // in
    int32_t channelNum; // in
    void* buffers[2];   // out: the channel's two halves
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    uint32_t flags;
    char future[64];
};

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    uint32_t flags;
    char reserved[12];
};

struct ASIOTime {
    int32_t reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOCallbacks {
    void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate rate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*));
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8 && offsetof(ASIOTimeCode, flags) == 16);
static_assert(sizeof(ASIOTimeCode) == 88);
static_assert(offsetof(AsioTimeInfo, systemTime) == 8 && offsetof(AsioTimeInfo, samplePosition) == 16);
static_assert(offsetof(AsioTimeInfo, sampleRate) == 24 && offsetof(AsioTimeInfo, flags) == 32);
static_assert(sizeof(AsioTimeInfo) == 48);
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOTime) == 152);

// The driver interface. A host creates the driver through COM with the driver's class
// identifier as the interface identifier.
class IASIO : public IUnknown {
public:
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0; // kAsioDriverNameSize bytes
    virtual int32_t getDriverVersion() = 0;
    virtual void getErrorMessage(char* text) = 0; // kAsioErrorMessageSize bytes
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;
    virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
    virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                    int32_t* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;
    virtual ASIOError setClockSource(int32_t reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(int32_t selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    ~IASIO() = default;
};

// Where hosts find installed drivers: one sub-key per driver below this key of
// HKEY_LOCAL_MACHINE, with the driver's class identifier ("CLSID", text in braces) and a
// description ("Description").
inline constexpr const char16_t* kAsioDriverListKey = u"SOFTWARE\\ASIO";
inline constexpr const char16_t* kAsioDriverClsidValue = u"CLSID";
inline constexpr const char16_t* kAsioDriverDescriptionValue = u"Description";

// Kalix16Asio's COM server and its driver object's answers, refusals and reports, on
// the stepped machine.
#include <cstring>
#include <string>
#include <vector>

#include "asio/asio_identity.h"
#include "devctl/controller_model.h"
#include "devctl/debug_trace.h"
#include "devctl/device_link.h"
#include "platform/nt/kernel.h"
#include "platform/nt/pool.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/win_time.h"
#include "platform/win32/win_user.h"
#include "shared/device_interface.h"
#include "shared/shared_access.h"
#include "tests/machine/asio/asio_fixture.h"

namespace kalix::asio_test {
namespace {

using asio::kDriverClsid;
// The buffer size in frames that the tests expect from the engine. getBufferSize reports it as
// minimum, maximum and preferred, and createBuffers refuses any other size.
constexpr int32_t kLatency = 256;
// A class id that the driver does not serve, used to check refusals.
constexpr CLSID kOtherClsid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The cast goes through void (*)() so that it converts from one function pointer type to another.
template <typename Function> Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The driver loaded by path, as COM would, with its three exports.
struct LoadedDriver {
    // The module is loaded by path, and its exports are looked up by name; the test asserts that
    // they were found before calling them. The destructor frees the module, so every object must
    // be released first.
    LoadedDriver() : module(LoadLibraryA(KX_ASIO_MODULE)) {
        getClassObject = Export<KxDllGetClassObject>(module, "DllGetClassObject");
        canUnloadNow = Export<KxDllCanUnloadNow>(module, "DllCanUnloadNow");
    }
    ~LoadedDriver() { FreeLibrary(module); }
    // The factory comes back holding a reference, which the caller must Release; the test does
    // this at its end.
    IClassFactory* Factory() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(getClassObject(kDriverClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        return factory;
    }

    HMODULE module;
    KxDllGetClassObject getClassObject = nullptr;
    KxDllCanUnloadNow canUnloadNow = nullptr;
};

// Returns true only when no ASIO buffer is registered. It walks channelBuffers[KIND_ASIO] over
// every direction, every channel and both halves, and any non-null address makes it return false.
bool NoAsioChannelBuffer(ENGINE_CONTEXT* engine) {
    for (const auto& direction : engine->channelBuffers[KIND_ASIO]) {
        for (const auto& channel : direction) {
            for (const ENGINE_CHANNEL_BUFFER& half : channel) {
                if (half.address != nullptr) {
                    return false;
                }
            }
        }
    }
    return true;
}

TEST_F(AsioMachineTest, TheComServerCreatesOnlyItsClassAndUnloadsOnlyWhenNothingHoldsIt) {
    LoadedDriver driver;
    ASSERT_NE(driver.module, nullptr);
    ASSERT_NE(driver.getClassObject, nullptr);
    EXPECT_EQ(GetProcAddress(driver.module, "DllRegisterServer"), nullptr) << "the library registers nothing";
    // KxTimerPeriodRequests(1) counts outstanding requests for a 1 ms timer period; loading the
    // driver alone must make exactly one.
    EXPECT_EQ(KxTimerPeriodRequests(1), 1u) << "1 ms timer resolution while loaded";

    // untouched points at driver, so a refusal that wrote through the out pointer would show;
    // CLASS_E_CLASSNOTAVAILABLE leaves it as it was.
    void* untouched = &driver;
    EXPECT_EQ(driver.getClassObject(kOtherClsid, IID_IClassFactory, &untouched), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(untouched, &driver);
    // Asking the class object for the driver's class id as an interface fails with E_NOINTERFACE.
    EXPECT_EQ(driver.getClassObject(kDriverClsid, kDriverClsid, &untouched), E_NOINTERFACE);

    IClassFactory* factory = driver.Factory();
    ASSERT_NE(factory, nullptr);
    IASIO* asio = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, kDriverClsid, reinterpret_cast<void**>(&asio)), S_OK);
    // AddRef returns 2, which shows the new object starts with one reference.
    EXPECT_EQ(asio->AddRef(), 2u) << "created with one reference";
    EXPECT_EQ(asio->Release(), 1u);
    // canUnloadNow answers S_FALSE while an object lives or the server is locked.
    EXPECT_EQ(driver.canUnloadNow(), S_FALSE) << "an object lives";
    IUnknown* unknown = nullptr;
    ASSERT_EQ(asio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    IASIO* again = nullptr;
    // kDriverClsid also serves as the IASIO interface id. Each QueryInterface adds a reference to
    // the same object, so the count rises to 3 and then falls through 2, 1 and 0 with the releases
    // below.
    ASSERT_EQ(unknown->QueryInterface(kDriverClsid, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, asio);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(driver.canUnloadNow(), S_OK);

    struct Refusal {
        const char* name;
        IUnknown* outer;
        const IID* iid;
        HRESULT result;
    };
    IUnknown* outer = unknown; // any non-null outer: only its presence matters here
    const Refusal refusals[] = {
        {"an interface it lacks", nullptr, &IID_IClassFactory, E_NOINTERFACE},
        {"aggregated, asked for the driver", outer, &kDriverClsid, E_NOINTERFACE},
    };
    // A refused creation must set the out pointer to null (it started as &driver) and keep no
    // object, so canUnloadNow stays S_OK.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        void* object = &driver;
        EXPECT_EQ(factory->CreateInstance(r.outer, *r.iid, &object), r.result);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(driver.canUnloadNow(), S_OK) << "the new object is gone at once";
    }

    // A server lock alone keeps the module loaded even with no object alive; LockServer(FALSE)
    // takes it back.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(driver.canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(driver.canUnloadNow(), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
}

// Before COM is initialized, creation fails with CO_E_NOTINITIALIZED. A second CoInitialize
// answers S_FALSE and is balanced by one CoUninitialize, which leaves the first initialization
// active for the rest of the test.
TEST_F(AsioMachineTest, CreatingThroughTheRegistryNeedsComAndARegisteredClass) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid, &object),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(kOtherClsid, nullptr, CLSCTX_INPROC_SERVER, kOtherClsid, &object),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid, &object), S_OK);
    EXPECT_EQ(KxComLoadedModuleCount(), 1);
    // CoFreeUnusedLibraries keeps the module while the object lives. Once the object is released,
    // the final CoUninitialize unloads the module and the timer-period count returns to 0.
    CoFreeUnusedLibraries();
    EXPECT_EQ(KxComLoadedModuleCount(), 1) << "an object lives";
    static_cast<IASIO*>(object)->Release();
    CoUninitialize();
    EXPECT_EQ(KxComLoadedModuleCount(), 0) << "the last CoUninitialize let the unused driver go";
    EXPECT_EQ(KxTimerPeriodRequests(1), 0u) << "unloaded, it gave the timer resolution back";
}

// Before init, getClockSources already reports one internal clock (associatedChannel -1, current),
// while channel info, buffers, start and rate changes answer ASE_NotPresent.
TEST_F(AsioMachineTest, TheDriverDescribesOneDeviceAndRefusesWhatItCannotDo) {
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    IASIO* asio = host.Driver();

    // Before init: the clock answers, channel and buffer operations do not.
    ASIOClockSource clocks[1]{};
    int32_t count = 0;
    EXPECT_EQ(asio->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "QEL KALIX16 Clock");
    ASIOChannelInfo early{};
    EXPECT_EQ(asio->getChannelInfo(&early), ASE_NotPresent);
    EXPECT_EQ(host.CreateBuffers({0}, {0}, kLatency), ASE_NotPresent);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(asio->setSampleRate(48000), ASE_NotPresent);

    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    char name[kAsioDriverNameSize] = {};
    asio->getDriverName(name);
    EXPECT_STREQ(name, "QEL UKALIX16 ASIO DRIVER");
    EXPECT_EQ(asio->getDriverVersion(), 2);
    int32_t inputs = 0;
    int32_t outputs = 0;
    EXPECT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    // A single device has 10 inputs and 8 outputs.
    EXPECT_EQ(inputs, 10);
    EXPECT_EQ(outputs, 8);
    int32_t sizes[4] = {};
    EXPECT_EQ(asio->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_OK);
    // Minimum, maximum and preferred size are all 256 with granularity 0, so only one size is
    // offered. Both latencies are equal to that size.
    EXPECT_EQ(std::vector<int32_t>(sizes, sizes + 4),
              (std::vector<int32_t>{kLatency, kLatency, kLatency, 0}));
    EXPECT_EQ(asio->getLatencies(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, kLatency);
    EXPECT_EQ(outputs, kLatency);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
    // The rate is read from the engine's status block and converted to double.
    EXPECT_EQ(rate, static_cast<double>(LoadShared(Engine()->statusBlock->sampleRate)));

    struct Channel {
        ASIOBool input;
        int32_t channel;
        ASIOError result;
        const char* name;
    };
    // Channels are named in pairs. Inputs 0 and 1 are L and R of 1/2, input 9 is R of 9/10, and
    // output 6 is L of 7/8. Input 10 and output 8 are one past the last channel, and -1 is below
    // the first.
    const Channel channels[] = {
        {ASIOTrue, 0, ASE_OK, "In QEL KALIX16 1/2:L"},  {ASIOTrue, 1, ASE_OK, "In QEL KALIX16 1/2:R"},
        {ASIOTrue, 9, ASE_OK, "In QEL KALIX16 9/10:R"}, {ASIOFalse, 6, ASE_OK, "Out QEL KALIX16 7/8:L"},
        {ASIOTrue, 10, ASE_InvalidParameter, nullptr},  {ASIOFalse, 8, ASE_InvalidParameter, nullptr},
        {ASIOFalse, -1, ASE_InvalidParameter, nullptr},
    };
    for (const Channel& c : channels) {
        SCOPED_TRACE(c.channel);
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.input;
        EXPECT_EQ(asio->getChannelInfo(&info), c.result);
        if (c.name != nullptr) {
            EXPECT_STREQ(info.name, c.name);
            EXPECT_EQ(info.type, ASIOSTInt32LSB);
            EXPECT_EQ(info.isActive, ASIOTrue);
        }
    }
    // Only these four rates are accepted. 48000.5 shows that the match is exact, and unsupported
    // rates answer ASE_NoClock rather than ASE_InvalidParameter.
    for (double r : {44100.0, 48000.0, 88200.0, 96000.0}) {
        EXPECT_EQ(asio->canSampleRate(r), ASE_OK) << r;
    }
    for (double r : {22050.0, 48000.5, 192000.0, 0.0}) {
        EXPECT_EQ(asio->canSampleRate(r), ASE_NoClock) << r;
    }
    // The time-code enable and disable selectors and both capability queries succeed; selectors 3
    // and 12 answer ASE_NotPresent. Clock source 0 is the only one that exists.
    const std::pair<int32_t, ASIOError> selectors[] = {
        {kAsioEnableTimeCodeRead, ASE_SUCCESS},
        {kAsioDisableTimeCodeRead, ASE_SUCCESS},
        {kAsioCanTimeInfo, ASE_SUCCESS},
        {kAsioCanTimeCode, ASE_SUCCESS},
        {3, ASE_NotPresent},
        {12, ASE_NotPresent},
    };
    for (const auto& [selector, result] : selectors) {
        EXPECT_EQ(asio->future(selector, nullptr), result) << selector;
    }
    EXPECT_EQ(asio->setClockSource(0), ASE_OK);
    EXPECT_EQ(asio->setClockSource(1), ASE_NotPresent);

    // The rate it already has: nothing is sent (the engine's record of requests stays).
    StoreShared(Engine()->statusBlock->lastRateRequest, 0x5A5Au);
    EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(asio->setSampleRate(rate), ASE_OK);
    EXPECT_EQ(LoadShared(Engine()->statusBlock->lastRateRequest), 0x5A5Au);
    // After init, an unsupported rate still fails with ASE_NoClock, the same answer that
    // canSampleRate gives.
    EXPECT_EQ(asio->setSampleRate(22050), ASE_NoClock);
}

// After each refusal, the engine holds no ASIO buffer, no pool block tagged Qel2 is left, start
// finds no callbacks, and disposeBuffers answers ASE_InvalidMode because nothing was created. The
// first cases name input 12 and output 8, which are past the device's 10 inputs and 8 outputs; the
// sizes 128 and 1024 differ from 256.
TEST_F(AsioMachineTest, RefusedBuffersLeaveNothingRegistered) {
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    ASSERT_EQ(host.Driver()->init(nullptr), ASIOTrue);
    struct Case {
        const char* name;
        std::vector<int> inputs;
        std::vector<int> outputs;
        int32_t bufferSize;
        ASIOError result;
    };
    const Case cases[] = {
        {"input 12 of one device", {0, 12}, {0}, kLatency, ASE_InvalidParameter},
        {"output 8 of one device", {0}, {8}, kLatency, ASE_InvalidParameter},
        {"a negative channel", {-1}, {}, kLatency, ASE_InvalidParameter},
        {"output 0 listed nine times", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, kLatency, ASE_InvalidParameter},
        {"halves of another size than the engine's", {0}, {0}, 128, ASE_InvalidMode},
        {"halves larger than the engine's", {0}, {0}, 1024, ASE_InvalidMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.CreateBuffers(c.inputs, c.outputs, c.bufferSize), c.result);
        EXPECT_TRUE(NoAsioChannelBuffer(Engine()));
        EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 0u) << "no shared buffer left";
        EXPECT_EQ(host.Driver()->start(), ASE_NotPresent) << "no callbacks stored";
        EXPECT_EQ(host.Driver()->disposeBuffers(), ASE_InvalidMode);
    }
    // A valid request registers buffers in the engine, and disposeBuffers removes all of them
    // along with their Qel2 pool blocks.
    ASSERT_EQ(host.CreateBuffers({0, 1}, {0, 1}, kLatency), ASE_OK);
    EXPECT_FALSE(NoAsioChannelBuffer(Engine()));
    EXPECT_EQ(host.Driver()->disposeBuffers(), ASE_OK);
    EXPECT_TRUE(NoAsioChannelBuffer(Engine()));
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 0u);
}

TEST_F(AsioMachineTest, WithoutRoomForItsSharedBufferTheDriverReportsNoMemory) {
    // Another program holds every shared buffer place of the engine.
    DeviceLink other;
    ASSERT_TRUE(other.EnsureOpen());
    other.Select(0);
    // Keys 1 to 8 each get a 4096-byte shared buffer from the other link. With all of these held,
    // the driver's createBuffers answers ASE_NoMemory and registers nothing.
    for (uint64_t key = 1; key <= 8; ++key) {
        uint64_t address = 0;
        ASSERT_TRUE(other.CreateSharedBuffer(4096, key, address));
        ASSERT_NE(address, 0u);
    }
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    ASSERT_EQ(host.Driver()->init(nullptr), ASIOTrue);
    EXPECT_EQ(host.CreateBuffers({0}, {0}, kLatency), ASE_NoMemory);
    EXPECT_TRUE(NoAsioChannelBuffer(Engine()));
    EXPECT_EQ(host.Driver()->start(), ASE_NotPresent);
    // Calling CreateSharedBuffer again with size 0 for each key is followed by the driver's
    // request succeeding, so it gives the places back.
    for (uint64_t key = 1; key <= 8; ++key) {
        uint64_t ignored = 0;
        other.CreateSharedBuffer(0, key, ignored);
    }
    EXPECT_EQ(host.CreateBuffers({0}, {0}, kLatency), ASE_OK) << "room again";
    other.CloseAll();
}

// The same fixture with eight devices, through the DeviceCount override that SetUp reads when it
// boots.
class AsioEightDevicesTest : public AsioMachineTest {
protected:
    int DeviceCount() const override { return 8; }
};

// Eight devices give 8 × 10 = 80 inputs and 8 × 8 = 64 outputs; the last input, 79, is R of pair
// 79/80. A list of 65 inputs is refused before any engine gets a buffer.
TEST_F(AsioEightDevicesTest, ChannelsSpreadOverDeviceGroupsAndAListHoldsAtMost64) {
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    IASIO* asio = host.Driver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    int32_t inputs = 0;
    int32_t outputs = 0;
    ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 80);
    EXPECT_EQ(outputs, 64);
    ASIOChannelInfo info{};
    info.channel = 79;
    info.isInput = ASIOTrue;
    EXPECT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "In QEL KALIX16 79/80:R");

    std::vector<int> many(65);
    for (int c = 0; c < 65; ++c) {
        many[static_cast<size_t>(c)] = c;
    }
    EXPECT_EQ(host.CreateBuffers(many, {}, kLatency), ASE_InvalidParameter) << "65 inputs";
    for (int d = 0; d < DeviceCount(); ++d) {
        EXPECT_TRUE(NoAsioChannelBuffer(Engine(d))) << "device " << d;
    }
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel2")), 0u);

    // Input 10 is device group 1's local input 0; group 0 is the device opened last.
    ASSERT_EQ(host.CreateBuffers({10}, {63}, kLatency), ASE_OK);
    // The test counts across all eight engines rather than naming one, so it does not depend on
    // which engine forms which group. Each of input 10 and output 63 must land in exactly one
    // engine.
    int withInput = 0;
    int withOutput = 0;
    for (int d = 0; d < DeviceCount(); ++d) {
        withInput += Engine(d)->channelBuffers[KIND_ASIO][1][0][0].address != nullptr ? 1 : 0;
        withOutput += Engine(d)->channelBuffers[KIND_ASIO][0][7][1].address != nullptr ? 1 : 0;
    }
    EXPECT_EQ(withInput, 1);
    EXPECT_EQ(withOutput, 1);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
}

TEST_F(AsioMachineTest, ASecondHostIsRefusedWhileTheFirstStreamsAndCannotDisturbIt) {
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    IASIO* first = host.Driver();
    ASSERT_EQ(first->init(nullptr), ASIOTrue);
    ASSERT_EQ(host.CreateBuffers({0}, {0}, kLatency), ASE_OK);
    ASSERT_EQ(first->start(), ASE_OK);
    ASSERT_TRUE(RunSwitches(host, 2));

    IASIO* second = nullptr;
    ASSERT_EQ(CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid,
                               reinterpret_cast<void**>(&second)),
              S_OK);
    // The first host is streaming, so the second object's init fails on both calls.
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    char text[kAsioErrorMessageSize] = {};
    second->getErrorMessage(text);
    // The message holds the failure note only once, even after two failed inits.
    EXPECT_STREQ(text, "QEL UKALIX16 ASIO DRIVERASIO Open Fails") << "one note however often it failed";
    EXPECT_EQ(second->stop(), ASE_OK) << "stop is answered in any state";
    second->Release();

    ASSERT_TRUE(RunSwitches(host, 6)) << "the first host's worker goes on";
    EXPECT_EQ(first->stop(), ASE_OK);
    EXPECT_EQ(Engine()->activeMasks[KIND_ASIO][0], 0u);
    EXPECT_EQ(Engine()->activeMasks[KIND_ASIO][1], 0u);
    // The switch count is taken first; eight more transfers must add none, which shows that stop
    // ended the worker.
    const size_t switches = host.Switches();
    EXPECT_TRUE(Step(8));
    EXPECT_EQ(host.Switches(), switches) << "stopped: the worker has ended";
}

TEST_F(AsioMachineTest, EngineChangesAreReportedEveryPeriodUntilTheHostResets) {
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    IASIO* asio = host.Driver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASSERT_EQ(host.CreateBuffers({0}, {0}, kLatency), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(RunSwitches(host, 2));
    ASSERT_TRUE(host.Messages().empty());

    // The control panel changes the USB transfer count: all four messages, in order,
    // after every period.
    DeviceLink panel;
    ASSERT_TRUE(panel.EnsureOpen());
    panel.Select(0);
    // The new value is 3 when the current count is 4 and 4 otherwise, so the set is always a real
    // change.
    const uint32_t count = GetIrpBuffers(panel);
    ASSERT_EQ(SetIrpBuffers(panel, count == 4 ? 3 : 4), 1);
    // The worker reports after each switch, so the report of the last switch waited for may
    // still be on its way; the reports of the two switches before it are whole.
    ASSERT_TRUE(RunSwitches(host, host.Switches() + 3));
    // After the change, each period reports reset request, latencies changed, buffer size change
    // and resync request, in that order. The first eight messages must be two such groups.
    const std::vector<int32_t> four = {kAsioResetRequest, kAsioLatenciesChanged, kAsioBufferSizeChange,
                                       kAsioResyncRequest};
    const std::vector<int32_t> messages = host.Messages();
    ASSERT_GE(messages.size(), 8u);
    EXPECT_EQ(std::vector<int32_t>(messages.begin(), messages.begin() + 4), four);
    EXPECT_EQ(std::vector<int32_t>(messages.begin() + 4, messages.begin() + 8), four)
        << "repeated after the next period";

    // A new init (the host's reset) takes the engine's figures of now: quiet again.
    ASSERT_EQ(asio->stop(), ASE_OK);
    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASSERT_EQ(host.CreateBuffers({0}, {0}, kLatency), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    const size_t before = host.Messages().size();
    ASSERT_TRUE(RunSwitches(host, host.Switches() + 2));
    EXPECT_EQ(host.Messages().size(), before);
    panel.CloseAll();
}

TEST_F(AsioMachineTest, ARateChangeOfTheEngineAsksForAResetAndTheHostsOwnChangeIsAnnounced) {
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    IASIO* asio = host.Driver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASSERT_EQ(host.CreateBuffers({0}, {0}, kLatency), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
    // other is 44100 when the current rate is 48000 and 48000 otherwise, so it always differs from
    // the current rate.
    const double other = rate == 48000.0 ? 44100.0 : 48000.0;
    ASSERT_EQ(asio->setSampleRate(other), ASE_OK);
    // The host's own change is recorded once through RateChanges. After start it produces no
    // messages, because the engine now runs at that rate.
    EXPECT_EQ(host.RateChanges(), std::vector<ASIOSampleRate>{other});
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(RunSwitches(host, 2));
    EXPECT_EQ(LoadShared(Engine()->statusBlock->sampleRate), static_cast<uint32_t>(other));
    EXPECT_TRUE(host.Messages().empty()) << "the engine runs at the rate the driver believes";

    // The panel sets the rate back behind the driver's back.
    DeviceLink panel;
    ASSERT_TRUE(panel.EnsureOpen());
    panel.Select(0);
    uint32_t current = 0;
    ASSERT_TRUE(SetSampleRate(panel, static_cast<uint32_t>(rate), current));
    ASSERT_TRUE(RunSwitches(host, host.Switches() + 3)); // two whole reports (see above)
    const std::vector<int32_t> messages = host.Messages();
    ASSERT_GE(messages.size(), 2u);
    // The panel's change is one the driver did not make, so every reported message must be
    // kAsioResetRequest.
    for (int32_t m : messages) {
        EXPECT_EQ(m, kAsioResetRequest);
    }
    panel.CloseAll();
}

// At 48000 Hz, with time code reading enabled and the clock source set, the first callback's
// position is 256 samples (one buffer) and kClockSourceChanged is set. The time code runs 600 s
// ahead, that is 600 × 48000 = 28,800,000 samples plus 256. After the second switch the position
// is 512, the change flag is gone, and the three valid flags stay set.
TEST_F(AsioMachineTest, TimeInfoCarriesPositionTimeCodeAndChangeFlagsForOneCallback) {
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    IASIO* asio = host.Driver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASSERT_EQ(asio->setSampleRate(48000), ASE_OK);
    ASSERT_EQ(asio->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_EQ(host.CreateBuffers({0}, {}, kLatency), ASE_OK);
    ASSERT_EQ(asio->setClockSource(0), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(RunSwitches(host, 1));
    ASIOTime first = host.LastTimeInfo();
    EXPECT_EQ(first.timeInfo.samplePosition.lo, static_cast<uint32_t>(kLatency));
    EXPECT_EQ(first.timeInfo.sampleRate, 48000.0);
    EXPECT_NE(first.timeInfo.flags & kClockSourceChanged, 0u);
    EXPECT_EQ(first.timeCode.timeCodeSamples.lo, 28800000u + kLatency) << "600 s ahead";
    ASSERT_TRUE(RunSwitches(host, 2));
    ASIOTime second = host.LastTimeInfo();
    EXPECT_EQ(second.timeInfo.samplePosition.lo, 2u * kLatency);
    EXPECT_EQ(second.timeInfo.flags & kClockSourceChanged, 0u) << "cleared after one callback";
    EXPECT_EQ(second.timeInfo.flags & (kSystemTimeValid | kSamplePositionValid | kSampleRateValid),
              kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.lo, 2u * kLatency);
    // The worker clears the liveness word after every period (the switch after next
    // begins only once the next period's report is done).
    StoreShared(Engine()->statusBlock->asioLiveness, 7u);
    ASSERT_TRUE(RunSwitches(host, 4));
    EXPECT_EQ(LoadShared(Engine()->statusBlock->asioLiveness), 0u);
    EXPECT_EQ(asio->stop(), ASE_OK);
}

// While a vector is attached, PanelProcedure records the wParam of each WM_SHOWWINDOW here; when
// it is null, the message goes on to DefWindowProcW.
std::vector<WPARAM>* g_panelShows = nullptr;

LRESULT CALLBACK PanelProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SHOWWINDOW && g_panelShows != nullptr) {
        g_panelShows->push_back(wParam);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Dispatches every queued message, so messages posted to the panel window reach PanelProcedure
// before the checks.
void PumpMessages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

// The program folder set up by the fixture is empty, so controlPanel cannot start the panel
// program. It still returns ASE_OK, and it leaves exactly one debug trace naming the program and
// error 2.
TEST_F(AsioMachineTest, ControlPanelShowsARunningPanelAndFailsClearlyToStartAMissingOne) {
    AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK);
    std::vector<std::string> traces;
    SetDebugTraceListener(
        [](void* context, const char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        },
        &traces);
    EXPECT_EQ(host.Driver()->controlPanel(), ASE_OK);
    SetDebugTraceListener(nullptr, nullptr);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0], "controlPanel: cannot start KALIX16Pan.exe (error 2)\n");

    std::vector<WPARAM> shows;
    g_panelShows = &shows;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = PanelProcedure;
    windowClass.lpszClassName = u"KALIX16 Class";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    HWND panel = CreateWindowExW(0, u"KALIX16 Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(panel, nullptr);
    PumpMessages();
    // The vector is cleared after the creation pump, so only messages caused by controlPanel are
    // counted; exactly one WM_SHOWWINDOW with wParam 9 is expected.
    shows.clear();
    EXPECT_EQ(host.Driver()->controlPanel(), ASE_OK);
    PumpMessages();
    EXPECT_EQ(shows, std::vector<WPARAM>{9});
    DestroyWindow(panel);
    UnregisterClassW(u"KALIX16 Class", nullptr);
    g_panelShows = nullptr;
}

} // namespace
} // namespace kalix::asio_test

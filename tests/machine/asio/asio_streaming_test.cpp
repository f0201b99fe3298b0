// A host streams through Kalix16Asio on the stepped device: buffer switches driven by
// the engine's period event, bit-exact audio both ways, and the driver's reports.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/module_loader.h"
#include "tests/machine/asio/asio_fixture.h"

namespace kalix::asio_test {
namespace {

constexpr int32_t kLatency = 256;

// Where `recorded` starts inside `sent` so that everything after agrees; -1 when it
// does not lie in it whole.
long FindRun(const std::vector<int32_t>& sent, const std::vector<int32_t>& recorded) {
    if (recorded.empty()) {
        return -1;
    }
    for (size_t start = 0; start + recorded.size() <= sent.size(); ++start) {
        if (std::equal(recorded.begin(), recorded.end(), sent.begin() + static_cast<long>(start))) {
            return static_cast<long>(start);
        }
    }
    return -1;
}

HRESULT CanUnloadNow() {
    const HMODULE module = LoadLibraryA(KX_ASIO_MODULE);
    if (module == nullptr) {
        return E_FAIL;
    }
    auto canUnload = reinterpret_cast<KxDllCanUnloadNow>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    const HRESULT result = canUnload != nullptr ? canUnload() : E_FAIL;
    FreeLibrary(module);
    return result;
}

TEST_F(AsioMachineTest, AHostStreamsBitExactAudioBothWaysThroughTheDriverItFoundInTheRegistry) {
    // What input port 0 carries: a ramp the recording must reproduce in order.
    auto source = std::make_shared<std::vector<int32_t>>();
    for (int32_t i = 0; i < 200000; ++i) {
        source->push_back(((i * 7 + 3) & 0x7FFFFF) - 0x400000);
    }
    {
        std::string error;
        sim::Kalix16Device::Access device = Device().Lock();
        ASSERT_TRUE(
            device.converters.SetInputSource(0, sim::AudioFileSource{"ramp", 0, false, source}, error))
            << error;
        ASSERT_TRUE(device.converters.CaptureOutputToMemory(0, error)) << error;
        ASSERT_TRUE(device.converters.CaptureOutputToMemory(1, error)) << error;
    }

    {
        AsioTestHost host;
        ASSERT_EQ(host.Load(), S_OK);
        IASIO* asio = host.Driver();
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASSERT_EQ(host.CreateBuffers({0, 1}, {0, 1}, kLatency), ASE_OK);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<uint8_t*>(host.Info(i).buffers[0]) -
                          static_cast<uint8_t*>(host.Info(0).buffers[0]),
                      static_cast<long>(i * 2048));
            EXPECT_EQ(static_cast<uint8_t*>(host.Info(i).buffers[1]) -
                          static_cast<uint8_t*>(host.Info(i).buffers[0]),
                      1024);
        }
        ASSERT_EQ(asio->start(), ASE_OK);
        ASSERT_TRUE(RunSwitches(host, 40));
        ASSERT_EQ(asio->stop(), ASE_OK);
        EXPECT_TRUE(host.Messages().empty()) << "nothing changed in the engine";

        const std::vector<SwitchRecord> switches = host.SwitchRecords();
        for (size_t i = 0; i < switches.size(); ++i) {
            EXPECT_EQ(switches[i].index, static_cast<int32_t>(i % 2)) << "switch " << i;
            EXPECT_EQ(switches[i].samplePosition, static_cast<double>((i + 1) * kLatency)) << "switch " << i;
        }

        // Inputs: the device's samples in the upper 24 bits, in order, without a gap.
        std::vector<int32_t> sent;
        for (int32_t sample : *source) {
            sent.push_back(static_cast<int32_t>(static_cast<uint32_t>(sample) << 8));
        }
        std::vector<int32_t> recorded = host.Recorded(0);
        // The first periods may carry what came before the ramp reached the engine.
        const auto first = std::find_if(recorded.begin(), recorded.end(), [](int32_t s) { return s != 0; });
        recorded.erase(recorded.begin(), first);
        ASSERT_GT(recorded.size(), 20u * kLatency);
        EXPECT_GE(FindRun(sent, recorded), 0) << "the recording is the device's input, whole";

        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    }
    // Outputs: what the host played reaches the device as its upper 24 bits, after the
    // pre-roll's silence, every frame in order.
    for (int port = 0; port < 2; ++port) {
        std::vector<int32_t> captured;
        {
            sim::Kalix16Device::Access device = Device().Lock();
            const auto samples = device.converters.CapturedSamples(static_cast<unsigned>(port));
            captured.assign(samples.begin(), samples.end());
        }
        const auto first = std::find_if(captured.begin(), captured.end(), [](int32_t s) { return s != 0; });
        ASSERT_NE(first, captured.end()) << "port " << port;
        const size_t played = static_cast<size_t>(captured.end() - first);
        ASSERT_GT(played, 20u * kLatency) << "port " << port;
        for (size_t f = 0; f < played; ++f) {
            ASSERT_EQ(first[static_cast<long>(f)], PatternSample(port, f) >> 8)
                << "port " << port << " frame " << f;
        }
    }
    CoInitialize(nullptr);
    CoFreeUnusedLibraries();
    EXPECT_EQ(KxComLoadedModuleCount(), 0) << "released, the driver let itself be unloaded";
    CoUninitialize();
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

} // namespace
} // namespace kalix::asio_test

// The output mixer against a plain model written from the mixing rules: random masks,
// output maps, stream rings of 1..8 interleaved channels at random positions (regions
// that wrap and end inside frames), ASIO ring and pre-roll states, LinkWEAVE sends with
// mutes and several senders per port ring, port rings with and without room, extreme
// samples. Saturation is pairwise in mixing order, as the engine defines it.
#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <random>

#include "engine/core/settings_application.h"
#include "tests/unit/engine_core/engine_fixture.h"

namespace kalix::engine_test {
namespace {

// The model's own clamped add, applied pairwise in the engine's mixing order.
SampleWord SaturatingAdd(SampleWord a, SampleWord b) {
    const int64_t sum = int64_t{a} + b;
    return static_cast<SampleWord>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

ULONG Magnitude(SampleWord s) {
    // The complement maps INT32_MIN to INT32_MAX without overflowing a negation, and -1 to 0.
    return static_cast<ULONG>(s >= 0 ? s : ~s);
}

// The model's own view of a ring: a copy of the storage and of both indices.
struct ModelRing {
    // The engine ring this copy mirrors, used to match rings shared by several channels and to
    // compare afterwards.
    RingBuffer* real = nullptr;
    std::vector<SampleWord> data;
    int32_t size = 0, read = 0, write = 0, channels = 1;
    // Set when an ASIO period was fetched. The read index moves only after all of the kind's
    // channels have fetched.
    bool consumed = false;

    static ModelRing Of(RingBuffer* ring) {
        ModelRing m;
        m.real = ring;
        m.size = ring->size;
        m.read = ring->readIndex;
        m.write = ring->writeIndex;
        m.channels = ring->channelCount;
        const auto* words = reinterpret_cast<const SampleWord*>(ring->storage);
        m.data.assign(words, words + ring->size);
        return m;
    }
    // Indices run over twice the size, so full and empty differ. Assuming a power-of-two size, the
    // mask gives the held count. For example, size 256 with write 10 and read 500 gives (10 - 500)
    // & 511 = 22.
    int32_t Held() const { return (write - read) & (2 * size - 1); }
    int32_t Free() const { return size - Held(); }
    // Masking with size - 1 maps the doubled index range onto storage slots.
    SampleWord At(int32_t offset) const { return data[static_cast<size_t>((read + offset) & (size - 1))]; }
    void AdvanceRead(int32_t n) { read = (read + n) & (2 * size - 1); }
    // Writes ahead of the write index without moving it; the caller moves the index once after a
    // whole period.
    void PutAtWrite(int32_t offset, SampleWord s) {
        data[static_cast<size_t>((write + offset) & (size - 1))] = s;
    }
};

class SampleSource {
public:
    explicit SampleSource(uint32_t seed) : random_(seed) {}
    SampleWord Next() {
        // Six of the ten cases give edge values (the extremes, near the extremes, zero, a 24-bit
        // sample in the top bits); the other four are uniform random words.
        switch (Pick(10)) {
        case 0:
            return INT32_MAX;
        case 1:
            return INT32_MIN;
        case 2:
            return INT32_MAX - static_cast<SampleWord>(Pick(3));
        case 3:
            return INT32_MIN + static_cast<SampleWord>(Pick(3));
        case 4:
            return 0;
        case 5:
            return static_cast<SampleWord>(Pick(1u << 24) << 8); // a 24-bit sample
        default:
            return static_cast<SampleWord>(random_());
        }
    }
    uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
    bool Chance(uint32_t percent) { return Pick(100) < percent; }
    std::vector<SampleWord> Samples(size_t n) {
        std::vector<SampleWord> out(n);
        for (auto& s : out) {
            s = Next();
        }
        return out;
    }

private:
    // A fixed seed replays the same scenario, so a seed named in a failure reproduces it.
    std::mt19937 random_;
};

// Puts both indices of `ring` at a random place (keeping it empty), then appends `fill`
// random samples.
void PlaceAndFill(RingBuffer* ring, SampleSource& random, int32_t position, int32_t fill) {
    // Moving both indices by the same amount keeps the ring empty. A position up to twice the size
    // puts the indices anywhere in their range.
    RingAdvanceWrite(ring, position);
    RingAdvanceRead(ring, position);
    const auto samples = random.Samples(static_cast<size_t>(fill));
    // The whole fill must fit, or the model would start from a ring other than the one intended.
    ASSERT_EQ(RingWrite(ring, samples.data(), fill), fill);
}

class MixerModelTest : public EngineTest {
protected:
    void BuildScenario(uint32_t seed);
    void ModelPeriod();
    void CheckAgainstModel(const StagedPeriod& staged);

    std::vector<SampleWord> Fetch(ULONG kind, ULONG channel);

    std::vector<std::unique_ptr<TestRing>> rings_;
    std::unique_ptr<SampleSource> random_;
    int32_t frames_ = 0;
    bool streaming_ = false;
    // Model state.
    std::array<std::array<int, 16>, 3> ringOf_{}; // [kind][channel] -> index into model_ or -1
    std::vector<ModelRing> model_;
    int asio_ = -1;
    // Indexed by target kind over four kinds. Only MME and ASIO have port rings; the other kinds
    // stay -1.
    std::array<std::array<int, 16>, 4> portOf_{};
    std::array<std::array<ULONGLONG, 16>, 4> counters_{};
    std::array<std::vector<SampleWord>, 8> columns_;
    // Sixteen entries, because send-only entries 8..15 are counted too; only 0..7 are output
    // ports.
    std::array<int, 16> sources_{};
    std::array<UCHAR, 8> peaks_{};
};

void MixerModelTest::BuildScenario(uint32_t seed) {
    random_ = std::make_unique<SampleSource>(seed);
    SampleSource& r = *random_;
    rings_.clear();
    model_.clear();

    SettingsRecord record = DefaultSettingsRecord();
    // irpBuffers of 2..5 gives periods of different lengths.
    record.irpBuffers = 2 + r.Pick(4);
    frames_ = static_cast<int32_t>(record.irpBuffers * OUTPUT_FRAMES_PER_PACKET);
    if (r.Chance(50)) {
        // A random output map may repeat a client channel on several ports.
        for (int32_t& source : record.outputSource) {
            source = static_cast<int32_t>(r.Pick(8));
        }
    }
    for (ULONG kind = 0; kind < 3; ++kind) {
        for (ULONG c = 0; c < 16; ++c) {
            LinkWeaveEntry& entry = record.linkWeave[kind * 16 + c];
            entry.sendEnable = r.Chance(30) ? 1 : 0;
            // MME and ASIO appear twice, so sends reach a real port ring more often. Dolby and
            // input targets have no port ring.
            const ULONG targetKinds[] = {KIND_MME, KIND_ASIO, KIND_MME, KIND_ASIO, KIND_DOLBY, KIND_INPUT};
            entry.targetKind = static_cast<int32_t>(targetKinds[r.Pick(6)]);
            // Half the sends aim at ports 0..2, so several senders often share one port ring.
            entry.targetPort = static_cast<int32_t>(r.Chance(50) ? r.Pick(3) : r.Pick(16));
        }
        // Each kind's mute flag lives in its entry 0.
        record.linkWeave[kind * 16].linkMute = r.Chance(30) ? 1 : 0;
        if (r.Chance(25)) { // four neighbours sending to four neighbouring ports
            const ULONG first = 4 * r.Pick(4);
            const ULONG targetKind = r.Chance(50) ? KIND_MME : KIND_ASIO;
            // A first port of at most 12 keeps all four lanes within ports 0..15.
            const ULONG firstPort = r.Pick(13);
            for (ULONG lane = 0; lane < 4; ++lane) {
                LinkWeaveEntry& entry = record.linkWeave[kind * 16 + first + lane];
                entry.sendEnable = 1;
                entry.targetKind = static_cast<int32_t>(targetKind);
                entry.targetPort = static_cast<int32_t>(firstPort + lane);
            }
        }
    }
    EngineCoreAdoptSettings(engine_, &record);

    streaming_ = r.Chance(80);
    SetStreaming(streaming_);
    for (ULONG kind = 0; kind < 3; ++kind) {
        // A zero mask makes the mixer skip the kind entirely: no output, no sends, no ring
        // advance.
        engine_->activeMasks[kind][DIRECTION_PLAYBACK] = r.Chance(20) ? 0 : r.Pick(1u << 16);
        if (r.Chance(30)) { // every output column played: whole frames at once
            engine_->activeMasks[kind][DIRECTION_PLAYBACK] |= 0xFF;
        }
    }
    // Limit 1..2 and counter 0..3 cover both silent and playing ASIO pre-roll states.
    engine_->preRollLimit = 1 + static_cast<LONG>(r.Pick(2));
    engine_->preRollCounter = static_cast<LONG>(r.Pick(4));

    for (auto& kindRings : ringOf_) {
        kindRings.fill(-1);
    }
    for (ULONG kind : {KIND_MME, KIND_DOLBY}) {
        ULONG start = 0;
        while (start < 16) {
            std::vector<ULONG> fitting;
            // A width fits only where it divides the start, so every group is aligned and channel
            // % width gives its lane. The width 2 is listed twice, doubling its weight.
            for (ULONG c : {1u, 2u, 2u, 4u, 6u, 8u}) {
                if (start % c == 0 && start + c <= 16) {
                    fitting.push_back(c);
                }
            }
            const ULONG channels = fitting[r.Pick(static_cast<uint32_t>(fitting.size()))];
            // In 15% of the cases the group has no ring, and its channels fetch silence.
            if (!r.Chance(15)) {
                const int32_t size = 256 << r.Pick(4);
                rings_.push_back(std::make_unique<TestRing>(size, static_cast<LONG>(channels)));
                RingBuffer* ring = &rings_.back()->ring;
                const auto needed = static_cast<int32_t>(channels) * frames_;
                // 20% of the rings hold less than a period; the rest hold one to two periods,
                // capped at the ring size.
                int32_t fill = r.Chance(20)
                                   ? static_cast<int32_t>(r.Pick(static_cast<uint32_t>(needed)))
                                   : needed + static_cast<int32_t>(r.Pick(static_cast<uint32_t>(needed)));
                fill = std::min(fill, size);
                PlaceAndFill(ring, r, static_cast<int32_t>(r.Pick(static_cast<uint32_t>(2 * size))), fill);
                for (ULONG c = start; c < start + channels; ++c) {
                    engine_->streamRings[kind][DIRECTION_PLAYBACK][c] = ring;
                }
            }
            start += channels;
        }
    }

    RingBuffer* asio = &engine_->m_AsioRingBuffer;
    // Half the time the ASIO indices start near the end of the doubled range, so the period's read
    // wraps.
    const int32_t asioPosition = r.Chance(50) ? asio->size * 2 - 8 * static_cast<int32_t>(r.Pick(3 * 100))
                                              : 8 * static_cast<int32_t>(r.Pick(1000));
    PlaceAndFill(asio, r, asioPosition, 8 * static_cast<int32_t>(r.Pick(static_cast<uint32_t>(3 * frames_))));

    // Port rings that all wrap at the same sample inside the period, or placed each its own way.
    const bool alignedPorts = r.Chance(30);
    const auto alignedFill = static_cast<int32_t>(r.Pick(300));
    const int32_t alignedWrite = static_cast<int32_t>(r.Pick(static_cast<uint32_t>(frames_)));
    for (ULONG kind : {KIND_MME, KIND_ASIO}) {
        for (RingBuffer* port : engine_->linkPortRings[kind]) {
            if (alignedPorts) {
                // After the fill, each write index lies alignedWrite samples before the end of its
                // storage, so every port ring wraps after the same number of samples written.
                PlaceAndFill(port, r, port->size - alignedWrite - alignedFill, alignedFill);
                continue;
            }
            // A quarter of the port rings are nearly full, with fewer than two periods free, so
            // some have no room for a period.
            const int32_t fill = r.Chance(25) ? port->size - static_cast<int32_t>(r.Pick(2u * frames_))
                                              : static_cast<int32_t>(r.Pick(300));
            PlaceAndFill(port, r, static_cast<int32_t>(r.Pick(static_cast<uint32_t>(2 * port->size))), fill);
        }
    }
    for (ULONG kind = 0; kind < 4; ++kind) {
        for (ULONG port = 0; port < 16; ++port) {
            engine_->linkPeriodCounters[kind][port] = r.Pick(3);
        }
    }
}

std::vector<SampleWord> MixerModelTest::Fetch(ULONG kind, ULONG channel) {
    std::vector<SampleWord> out(static_cast<size_t>(frames_), 0);
    if (kind == KIND_ASIO) {
        ModelRing& ring = model_[static_cast<size_t>(asio_)];
        if (engine_->preRollCounter <= engine_->preRollLimit || ring.Held() < 8 * frames_) {
            return out;
        }
        ring.consumed = true;
        for (int32_t f = 0; f < frames_; ++f) {
            out[static_cast<size_t>(f)] = ring.At(f * 8 + static_cast<int32_t>(channel % 8));
        }
        return out;
    }
    const int index = ringOf_[kind][channel];
    if (index < 0) {
        return out;
    }
    const ModelRing& ring = model_[static_cast<size_t>(index)];
    if (ring.Held() < ring.channels * frames_) {
        return out;
    }
    for (int32_t f = 0; f < frames_; ++f) {
        out[static_cast<size_t>(f)] =
            ring.At(f * ring.channels + static_cast<int32_t>(channel) % ring.channels);
    }
    return out;
}

void MixerModelTest::ModelPeriod() {
    // The model's copies of every ring, before the period.
    model_.clear();
    for (auto& kindRings : ringOf_) {
        kindRings.fill(-1);
    }
    for (ULONG kind : {KIND_MME, KIND_DOLBY}) {
        for (ULONG c = 0; c < 16; ++c) {
            RingBuffer* ring = engine_->streamRings[kind][DIRECTION_PLAYBACK][c];
            if (ring == nullptr) {
                continue;
            }
            // Channels that share a ring get one model copy, found by the engine pointer.
            auto found = std::find_if(model_.begin(), model_.end(),
                                      [&](const ModelRing& m) { return m.real == ring; });
            if (found == model_.end()) {
                model_.push_back(ModelRing::Of(ring));
                found = model_.end() - 1;
            }
            ringOf_[kind][c] = static_cast<int>(found - model_.begin());
        }
    }
    // The ASIO ring comes after the stream rings, and the 32 port rings after it.
    model_.push_back(ModelRing::Of(&engine_->m_AsioRingBuffer));
    asio_ = static_cast<int>(model_.size() - 1);
    for (auto& kindPorts : portOf_) {
        kindPorts.fill(-1);
    }
    for (ULONG kind : {KIND_MME, KIND_ASIO}) {
        for (ULONG port = 0; port < 16; ++port) {
            model_.push_back(ModelRing::Of(engine_->linkPortRings[kind][port]));
            portOf_[kind][port] = static_cast<int>(model_.size() - 1);
        }
    }
    for (ULONG kind = 0; kind < 4; ++kind) {
        for (ULONG port = 0; port < 16; ++port) {
            counters_[kind][port] = engine_->linkPeriodCounters[kind][port];
        }
    }
    for (ULONG j = 0; j < 8; ++j) {
        // Starting from the current meters means a port without sources keeps its preset value in
        // the model.
        peaks_[j] = status_.outputPeak[j];
        columns_[j].assign(static_cast<size_t>(frames_), 0);
    }
    sources_.fill(0);

    const SettingsRecord& settings = engine_->settings;
    int sendCount[4][16] = {};
    bool sendFlag[4][16] = {};
    bool received[4][16] = {};
    std::vector<SampleWord> sent[4][16];
    // Kinds mix in this fixed order. Pairwise saturation makes the order part of the result.
    for (ULONG kind : {KIND_MME, KIND_DOLBY, KIND_ASIO}) {
        const ULONG mask = engine_->activeMasks[kind][DIRECTION_PLAYBACK];
        if (mask == 0) {
            continue;
        }
        const LinkWeaveEntry* entries = &settings.linkWeave[kind * 16];
        for (ULONG j = 0; j < 16; ++j) {
            // Ports 8..15 exist only as send lanes; channel 0 stands as their source channel.
            const ULONG c = j < 8 ? static_cast<ULONG>(settings.outputSource[j]) : 0;
            // An entry takes part if its source channel is active or it sends.
            if (((mask >> c) & 1) == 0 && entries[j].sendEnable == 0) {
                continue;
            }
            ++sources_[j];
            if (j < 8) {
                // A muted sending channel zeroes the whole column, including what earlier kinds
                // mixed into it.
                if (entries[c].sendEnable != 0 && entries[0].linkMute != 0) {
                    std::fill(columns_[j].begin(), columns_[j].end(), 0);
                } else {
                    const auto samples = Fetch(kind, c);
                    for (size_t f = 0; f < samples.size(); ++f) {
                        // The first source of a column overwrites its zeros; later ones are added
                        // with saturation.
                        columns_[j][f] =
                            sources_[j] == 1 ? samples[f] : SaturatingAdd(columns_[j][f], samples[f]);
                    }
                }
            }
            if (entries[j].sendEnable != 0) {
                const auto tk = static_cast<ULONG>(entries[j].targetKind);
                const auto tp = static_cast<ULONG>(entries[j].targetPort);
                ++sendCount[tk][tp];
                sendFlag[tk][tp] = true;
                const int port = portOf_[tk][tp];
                // Room is judged on the snapshot, before this period's port writes, and must cover
                // a whole period of mono samples.
                if (port >= 0 && model_[static_cast<size_t>(port)].Free() >= frames_) {
                    const auto samples = Fetch(kind, j);
                    auto& data = sent[tk][tp];
                    if (sendCount[tk][tp] == 1) {
                        data = samples;
                    } else {
                        for (size_t f = 0; f < samples.size(); ++f) {
                            data[f] = SaturatingAdd(data[f], samples[f]);
                        }
                    }
                    received[tk][tp] = true;
                }
            }
        }
        if (kind == KIND_ASIO) {
            ModelRing& ring = model_[static_cast<size_t>(asio_)];
            if (ring.consumed) {
                // The ASIO read index moves once per period, after all the kind's channels read
                // from the same frames.
                ring.AdvanceRead(std::min(ring.Held(), 8 * frames_));
                ring.consumed = false;
            }
        } else {
            // Only client channels 0..7 are checked for advancing.
            for (ULONG c = 0; c < 8; ++c) {
                const int index = ringOf_[kind][c];
                if (((mask >> c) & 1) == 0 || index < 0) {
                    continue;
                }
                ModelRing& ring = model_[static_cast<size_t>(index)];
                // A shared ring advances once, when its last lane is active. A short ring is
                // emptied by the min.
                if (static_cast<int32_t>(c) % ring.channels == ring.channels - 1) {
                    ring.AdvanceRead(std::min(ring.Held(), ring.channels * frames_));
                }
            }
        }
    }
    // Each target with a send is written once, in the order its first entry appears; the cleared
    // flag stops repeats from later entries.
    for (const LinkWeaveEntry& entry : settings.linkWeave) {
        const auto tk = static_cast<ULONG>(entry.targetKind);
        const auto tp = static_cast<ULONG>(entry.targetPort);
        if (!sendFlag[tk][tp]) {
            continue;
        }
        sendFlag[tk][tp] = false;
        const int port = portOf_[tk][tp];
        // A target without a port ring, or without room, is neither written nor counted.
        if (port >= 0 && received[tk][tp]) {
            received[tk][tp] = false;
            ModelRing& ring = model_[static_cast<size_t>(port)];
            for (int32_t f = 0; f < frames_; ++f) {
                ring.PutAtWrite(f, sent[tk][tp][static_cast<size_t>(f)]);
            }
            // The write index wraps over the doubled range, as the engine's does.
            ring.write = (ring.write + frames_) & (2 * ring.size - 1);
            ++counters_[tk][tp];
        }
    }
    for (ULONG j = 0; j < 8; ++j) {
        if (sources_[j] == 0) {
            continue;
        }
        ULONG peak = 0;
        for (SampleWord s : columns_[j]) {
            peak = std::max(peak, Magnitude(s));
        }
        // The top byte of the largest magnitude is the meter; it reads 0 when not streaming.
        peaks_[j] = streaming_ ? static_cast<UCHAR>(peak >> 24) : 0;
    }
}

void MixerModelTest::CheckAgainstModel(const StagedPeriod& staged) {
    ASSERT_EQ(staged.FrameCount(), static_cast<ULONG>(frames_));
    for (ULONG j = 0; j < 8; ++j) {
        for (int32_t f = 0; f < frames_; ++f) {
            // A port with no source must come out as silence.
            const SampleWord expected = sources_[j] > 0 ? columns_[j][static_cast<size_t>(f)] : 0;
            ASSERT_EQ(staged.At(static_cast<ULONG>(f), j), expected) << "port " << j << " frame " << f;
        }
        EXPECT_EQ(status_.outputPeak[j], peaks_[j]) << "peak of port " << j;
    }
    for (const ModelRing& ring : model_) {
        EXPECT_EQ(ring.real->readIndex, ring.read) << "read index of a ring";
        EXPECT_EQ(ring.real->writeIndex, ring.write) << "write index of a ring";
        // The engine must clear its consumed flag by the end of each period.
        EXPECT_EQ(ring.real->consumed, 0);
        const auto* words = reinterpret_cast<const SampleWord*>(ring.real->storage);
        // The whole storage is compared, so writes into wrong slots are caught too.
        EXPECT_TRUE(std::equal(ring.data.begin(), ring.data.end(), words)) << "ring contents";
    }
    for (ULONG kind = 0; kind < 4; ++kind) {
        for (ULONG port = 0; port < 16; ++port) {
            EXPECT_EQ(engine_->linkPeriodCounters[kind][port], counters_[kind][port]) << kind << "/" << port;
        }
    }
}

TEST_F(MixerModelTest, EveryKernelTableMatchesTheModelOverRandomScenarios) {
    const struct {
        const char* name;
        const MIX_KERNELS* kernels;
    } tables[] = {{"portable", &MixKernelsPortable}, {"sse2", &MixKernelsSse2}};
    for (const auto& table : tables) {
        for (uint32_t seed = 1; seed <= 150; ++seed) {
            SCOPED_TRACE(std::string(table.name) + " seed " + std::to_string(seed));
            CreateEngine(table.kernels);
            BuildScenario(seed);
            // After a start the first period sends the zeroed bank and touches no source.
            ModelPeriod();
            const StagedPeriod first = OutputPeriod();
            ASSERT_TRUE(
                std::all_of(first.frames.begin(), first.frames.end(), [](SampleWord s) { return s == 0; }));
            for (int period = 0; period < 3; ++period) {
                SCOPED_TRACE("period " + std::to_string(period));
                // 0x5A is a preset that only ports without sources keep.
                std::fill(std::begin(status_.outputPeak), std::end(status_.outputPeak), UCHAR{0x5A});
                ModelPeriod();
                const StagedPeriod staged = OutputPeriod();
                CheckAgainstModel(staged);
                // The first failing period ends the whole test, including the remaining seeds and
                // tables.
                if (HasFatalFailure() || HasFailure()) {
                    return;
                }
            }
        }
    }
}

} // namespace
} // namespace kalix::engine_test

// The simulated Kalix16's converters. The output side takes each OUT frame (8 ports of
// 24-bit samples), applies the port's output gain from the registers and delivers the
// result to the port's captures (memory for tests, a WAV file for people) and to any
// input that loops the port back. The input side makes each IN frame (16 ports) from the
// source chosen per input port: silence, a tone, an audio file, or a loopback of an output.
//
// Gain: 127 passes samples unchanged; every step below 127 lowers the level by 0.5 dB
// (gain 0 is -63.5 dB), rounded to the nearest 24-bit value.
//
// Loopback: an input that loops output port p delivers p's samples after gain, in order,
// starting with the first frame played after the source was set; while p has nothing new
// the input carries silence, and when it falls more than kLoopbackFrames behind, the
// oldest frames are skipped.
//
// Files: an input file plays at the device's rate whatever rate it was recorded at, once
// (then silence) or looped. Output WAV files are mono 24-bit at the rate in force when the
// capture started.
//
// Not synchronised: the device model calls everything under its lock; the registers
// object must outlive the converters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sim/output_recording.h"
#include "sim/packet_codec.h"

namespace kalix::sim {

class DeviceRegisters;
class WavWriter;

struct SilenceSource {};

struct ToneSource {
    double frequencyHz = 1000.0; // above 0
    double levelDbfs = -6.0;     // peak level, at most 0 (0 = 8388607)
};

struct AudioFileSource {
    std::string path;
    unsigned channel = 0;
    bool loop = false;
    // The channel's samples when the caller read them beforehand (ReadAudioChannel),
    // so that no file is read while the device is locked; the path is then only named.
    std::shared_ptr<const std::vector<int32_t>> samples = nullptr;
};

struct LoopbackSource {
    unsigned outputPort = 0; // 0..7
};

using InputSource = std::variant<SilenceSource, ToneSource, AudioFileSource, LoopbackSource>;

// Multiplier of output gain `gain` (values above 127 count as 127).
double OutputGainFactor(uint8_t gain);
int32_t ApplyOutputGain(int32_t sample, uint8_t gain);

class Converters {
public:
    static constexpr size_t kLoopbackFrames = 8192;

    explicit Converters(const DeviceRegisters& registers);
    ~Converters(); // finishes open WAV captures
    // Lets go of the loopback history of every output (a device that plays nothing);
    // it is made again, silent, by the next frame played.
    void ReleaseHistory();
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;

    // One OUT frame as decoded from the packet.
    void PlayOutputFrame(const OutFrame& samples);
    // One IN frame for the packet encoder.
    void RecordInputFrame(InFrame& samples);

    // Whether anything takes the outputs' samples: a capture, a recording or an input
    // that loops an output back. When nothing does, the device need not decode them and
    // accounts for the frames with SkipOutputFrames, which keeps the outputs' frame counts
    // (a loopback set later starts from the right frame).
    bool OutputsObserved() const;
    void SkipOutputFrames(uint64_t frames);
    // Whether every input carries silence (its IN packets are then all zero).
    bool InputsSilent() const;

    // False with `error` set for a port above 15, a bad tone, an unreadable file or a
    // loopback of a port above 7; the port's previous source then stays.
    bool SetInputSource(unsigned port, const InputSource& source, std::string& error);

    // Captures output port `port` (0..7) after gain. Memory captures collect until cleared;
    // a WAV capture replaces any earlier one of the port. False with `error` set for a bad
    // port or a file that cannot be created.
    bool CaptureOutputToMemory(unsigned port, std::string& error);
    bool CaptureOutputToWav(unsigned port, const std::string& path, std::string& error);
    // Ends both captures of the port and finishes its WAV file; false with `error` set when
    // the port is bad or the file could not be written completely.
    bool StopCapture(unsigned port, std::string& error);

    // Records all eight outputs after gain into one 8-channel WAV file at the rate in
    // force (output_recording.h), replacing and finishing a recording in progress;
    // `frameLimit` frames end it by themselves (0: until StopRecording). False with `error`
    // set when the file cannot be created; a recording in progress then goes on.
    bool StartRecording(const std::string& path, uint64_t frameLimit, std::string& error);
    // Finishes the recording (true when there is none); false with `error` set when its
    // file could not be written completely. The recording is gone either way.
    bool StopRecording(std::string& error);
    // The recording in progress or ended by its limit; nothing when there is none.
    std::optional<OutputRecordingStatus> RecordingStatus() const;

    // Samples captured to memory so far (empty for a bad port); valid until the next call.
    std::span<const int32_t> CapturedSamples(unsigned port) const;
    void ClearCapturedSamples(unsigned port);

private:
    struct SilenceState {};
    struct ToneState {
        double frequencyHz;
        double amplitude;
        double phase; // in cycles, 0..1
    };
    struct FileState {
        std::vector<int32_t> samples;
        size_t position;
        bool loop;
    };
    struct LoopbackState {
        unsigned outputPort;
        uint64_t readCount; // output frames of that port consumed so far
    };
    using InputState = std::variant<SilenceState, ToneState, FileState, LoopbackState>;

    struct OutputState {
        bool captureToMemory = false;
        std::vector<int32_t> captured;
        std::unique_ptr<WavWriter> wav;
        std::vector<int32_t> wavPending;
        std::string wavError;         // first write failure, reported by StopCapture
        std::vector<int32_t> history; // loopback ring of kLoopbackFrames samples
        uint64_t playedCount = 0;
    };

    int32_t NextInputSample(InputState& state);
    void FlushWav(OutputState& output);

    const DeviceRegisters& registers_;
    std::array<OutputState, kOutputPorts> outputs_;
    std::array<InputState, kInputPorts> inputs_;
    std::unique_ptr<OutputRecording> recording_;
};

} // namespace kalix::sim

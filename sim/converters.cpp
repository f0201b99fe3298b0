/*
 * Turns OUT frames into gained output samples and makes IN frames from per-port input sources.
 * PlayOutputFrame gains each port's sample and hands it to that port's memory capture, its
 * buffered WAV capture and its loopback ring, then passes the whole gained frame to the recording.
 * RecordInputFrame pulls one sample per input port through NextInputSample. Its loopback case
 * reads the rings by comparing readCount with the output's playedCount. Gain and sampling
 * frequency are read from the registers at each use, so a change affects the next frame.
 */
#include "sim/converters.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/device_registers.h"
#include "sim/wav_file.h"

namespace kalix::sim {

namespace {

// WAV samples are buffered per port and written in chunks of this many, not one write per frame.
constexpr size_t kWavChunkSamples = 4096;
constexpr double kGainStepDb = 0.5;

// Merges the lambdas below into one visitor for std::visit; the deduction guide lets
// Overloaded{...} deduce its bases.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// The table is built once, on first use, as a function-local static. Entry g is 10^(-dB/20) for
// (kMaxOutputGain - g) half-decibel steps down. Example: 12 steps below the maximum is 6 dB, a
// factor of about 0.501, and the maximum itself gives exactly 1.
const std::array<double, DeviceRegisters::kMaxOutputGain + 1>& GainFactors() {
    static const auto factors = [] {
        std::array<double, DeviceRegisters::kMaxOutputGain + 1> table{};
        for (size_t gain = 0; gain < table.size(); ++gain) {
            const double attenuationDb =
                kGainStepDb * static_cast<double>(DeviceRegisters::kMaxOutputGain - gain);
            table[gain] = std::pow(10.0, -attenuationDb / 20.0);
        }
        return table;
    }();
    return factors;
}

} // namespace

// Gains above kMaxOutputGain are clamped to it, so the table is never indexed past its end.
double OutputGainFactor(uint8_t gain) {
    return GainFactors()[std::min<uint8_t>(gain, DeviceRegisters::kMaxOutputGain)];
}

int32_t ApplyOutputGain(int32_t sample, uint8_t gain) {
    // The maximum gain and above return the sample untouched, with no trip through double.
    // Otherwise the product is rounded to nearest with halves away from zero: sample 1000 at 12
    // steps down gives 501.
    if (gain >= DeviceRegisters::kMaxOutputGain) {
        return sample;
    }
    return static_cast<int32_t>(std::lround(static_cast<double>(sample) * OutputGainFactor(gain)));
}

// Each output starts with a full ring of silent history, so the modulo indexing below always finds
// kLoopbackFrames entries.
Converters::Converters(const DeviceRegisters& registers) : registers_(registers) {
    for (OutputState& output : outputs_) {
        output.history.assign(kLoopbackFrames, 0);
    }
}

Converters::~Converters() {
    // Stops every port so that pending WAV samples are written and files closed; the errors have
    // nowhere to go and are dropped.
    for (unsigned port = 0; port < kOutputPorts; ++port) {
        std::string ignored;
        StopCapture(port, ignored);
    }
}

void Converters::ReleaseHistory() {
    for (OutputState& output : outputs_) {
        // Swapping with an empty vector frees the memory, which clear alone would keep as
        // capacity.
        std::vector<int32_t>().swap(output.history);
    }
}

void Converters::PlayOutputFrame(const OutFrame& samples) {
    OutFrame played{};
    for (unsigned port = 0; port < kOutputPorts; ++port) {
        OutputState& output = outputs_[port];
        // The gained sample, not the decoded one, feeds every consumer below and the recording.
        const int32_t sample = ApplyOutputGain(samples[port], registers_.OutputGain(port));
        played[port] = sample;
        if (output.captureToMemory) {
            output.captured.push_back(sample);
        }
        if (output.wav) {
            output.wavPending.push_back(sample);
            if (output.wavPending.size() >= kWavChunkSamples) {
                FlushWav(output);
            }
        }
        // Remakes a history dropped by ReleaseHistory. It starts silent, so frames played before
        // the release are never heard through a loopback.
        if (output.history.empty()) {
            output.history.assign(kLoopbackFrames, 0);
        }
        // The slot is the frame number modulo kLoopbackFrames, so frame n is overwritten by frame
        // n + kLoopbackFrames.
        output.history[output.playedCount % kLoopbackFrames] = sample;
        ++output.playedCount;
    }
    if (recording_) {
        recording_->Add(played);
    }
}

bool Converters::OutputsObserved() const {
    if (recording_) {
        return true;
    }
    for (const OutputState& output : outputs_) {
        if (output.captureToMemory || output.wav) {
            return true;
        }
    }
    // A loopback input reads the history, which SkipOutputFrames does not write, so it counts as
    // observing.
    return std::any_of(inputs_.begin(), inputs_.end(),
                       [](const InputState& input) { return std::holds_alternative<LoopbackState>(input); });
}

void Converters::SkipOutputFrames(uint64_t frames) {
    // No input reads the history, so it is not written: a loopback set later reads only
    // frames played after it.
    for (OutputState& output : outputs_) {
        output.playedCount += frames;
    }
}

bool Converters::InputsSilent() const {
    return std::all_of(inputs_.begin(), inputs_.end(),
                       [](const InputState& input) { return std::holds_alternative<SilenceState>(input); });
}

void Converters::RecordInputFrame(InFrame& samples) {
    for (unsigned port = 0; port < kInputPorts; ++port) {
        // Each port is pulled once per frame, in order, so tone phases, file positions and
        // loopback reads advance one step per IN frame.
        samples[port] = NextInputSample(inputs_[port]);
    }
}

int32_t Converters::NextInputSample(InputState& state) {
    return std::visit(Overloaded{
                          [](SilenceState&) { return int32_t{0}; },
                          [this](ToneState& tone) {
                              // Phase is kept in cycles and wrapped back into 0..1 after each
                              // step, so the sine argument does not grow with run time. The step
                              // is frequency over sampling frequency: 1000 Hz at 48000 Hz advances
                              // 1/48 cycle, a 48-sample period.
                              const double value =
                                  tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.phase);
                              tone.phase +=
                                  tone.frequencyHz / static_cast<double>(registers_.SamplingFrequency());
                              tone.phase -= std::floor(tone.phase);
                              return static_cast<int32_t>(std::lround(value));
                          },
                          [](FileState& file) {
                              // At the end, a once-only file gives silence from then on. A looping
                              // file restarts at 0, except an empty one, which has no sample to
                              // restart at.
                              if (file.position >= file.samples.size()) {
                                  if (!file.loop || file.samples.empty()) {
                                      return int32_t{0};
                                  }
                                  file.position = 0;
                              }
                              return file.samples[file.position++];
                          },
                          [this](LoopbackState& loopback) {
                              const OutputState& output = outputs_[loopback.outputPort];
                              // Nothing new has been played, so this returns silence and leaves
                              // readCount unchanged; the next played frame is still read.
                              if (loopback.readCount == output.playedCount) {
                                  return int32_t{0};
                              }
                              // More than a ring behind, the read jumps to the oldest frame still
                              // held. Example: playedCount 10000 and readCount 1000 give readCount
                              // 1808.
                              if (output.playedCount - loopback.readCount > kLoopbackFrames) {
                                  loopback.readCount = output.playedCount - kLoopbackFrames;
                              }
                              // With the history released, the frame is counted as read but
                              // carries silence.
                              if (output.history.empty()) {
                                  ++loopback.readCount;
                                  return int32_t{0};
                              }
                              return output.history[loopback.readCount++ % kLoopbackFrames];
                          },
                      },
                      state);
}

bool Converters::SetInputSource(unsigned port, const InputSource& source, std::string& error) {
    // Every failure returns before inputs_[port] is assigned, so the port keeps its previous
    // source.
    if (port >= kInputPorts) {
        error = "input port " + std::to_string(port) + " does not exist (0.." +
                std::to_string(kInputPorts - 1) + ")";
        return false;
    }
    return std::visit(
        Overloaded{
            [&](const SilenceSource&) {
                inputs_[port] = SilenceState{};
                return true;
            },
            [&](const ToneSource& tone) {
                // isfinite rejects NaN, which would pass both comparisons, and infinities.
                if (!std::isfinite(tone.frequencyHz) || tone.frequencyHz <= 0.0) {
                    error = "tone frequency must be above 0 Hz";
                    return false;
                }
                if (!std::isfinite(tone.levelDbfs) || tone.levelDbfs > 0.0) {
                    error = "tone level must be at most 0 dBFS";
                    return false;
                }
                // Peak amplitude from dBFS: -6 dBFS gives about 0.501 × kSampleMax. The phase
                // starts at 0, so the first tone sample is 0.
                const double amplitude =
                    static_cast<double>(kSampleMax) * std::pow(10.0, tone.levelDbfs / 20.0);
                inputs_[port] = ToneState{tone.frequencyHz, amplitude, 0.0};
                return true;
            },
            [&](const AudioFileSource& file) {
                std::vector<int32_t> samples;
                uint32_t fileRate = 0;
                if (file.samples != nullptr) {
                    // Prefetched samples are copied into the state, so the shared vector is never
                    // changed.
                    samples = *file.samples;
                } else if (!ReadAudioChannel(file.path, file.channel, samples, fileRate, error)) {
                    return false;
                }
                inputs_[port] = FileState{std::move(samples), 0, file.loop};
                return true;
            },
            [&](const LoopbackSource& loopback) {
                if (loopback.outputPort >= kOutputPorts) {
                    error = "output port " + std::to_string(loopback.outputPort) + " does not exist (0.." +
                            std::to_string(kOutputPorts - 1) + ")";
                    return false;
                }
                // readCount starts at the output's current playedCount, so the first sample read
                // is the next frame played.
                inputs_[port] = LoopbackState{loopback.outputPort, outputs_[loopback.outputPort].playedCount};
                return true;
            },
        },
        source);
}

bool Converters::CaptureOutputToMemory(unsigned port, std::string& error) {
    if (port >= kOutputPorts) {
        error = "output port " + std::to_string(port) + " does not exist (0.." +
                std::to_string(kOutputPorts - 1) + ")";
        return false;
    }
    // Samples captured earlier are kept; only ClearCapturedSamples empties them.
    outputs_[port].captureToMemory = true;
    return true;
}

bool Converters::CaptureOutputToWav(unsigned port, const std::string& path, std::string& error) {
    if (port >= kOutputPorts) {
        error = "output port " + std::to_string(port) + " does not exist (0.." +
                std::to_string(kOutputPorts - 1) + ")";
        return false;
    }
    // The writer is made first, so a failure leaves any existing capture running. Its rate is the
    // one in force now and stays for the whole file.
    std::unique_ptr<WavWriter> writer = WavWriter::Create(path, registers_.SamplingFrequency(), error);
    if (!writer) {
        return false;
    }
    OutputState& output = outputs_[port];
    // The replaced capture is flushed and closed; its close result and any stored write error are
    // discarded.
    if (output.wav) {
        FlushWav(output);
        std::string ignored;
        output.wav->Close(ignored);
    }
    output.wav = std::move(writer);
    output.wavPending.clear();
    output.wavError.clear();
    return true;
}

bool Converters::StopCapture(unsigned port, std::string& error) {
    if (port >= kOutputPorts) {
        error = "output port " + std::to_string(port) + " does not exist (0.." +
                std::to_string(kOutputPorts - 1) + ")";
        return false;
    }
    OutputState& output = outputs_[port];
    // Stopping keeps the captured samples, so CapturedSamples still returns them.
    output.captureToMemory = false;
    if (output.wav) {
        FlushWav(output);
        std::string closeError;
        // Only the first failure is kept, so a write error stored by FlushWav outranks the close
        // error.
        if (!output.wav->Close(closeError) && output.wavError.empty()) {
            output.wavError = closeError;
        }
        output.wav.reset();
    }
    if (!output.wavError.empty()) {
        error = output.wavError;
        // Cleared once reported, so the port's next StopCapture starts without it.
        output.wavError.clear();
        return false;
    }
    return true;
}

bool Converters::StartRecording(const std::string& path, uint64_t frameLimit, std::string& error) {
    // The new recording is made before the replacement, so a failure leaves the one in progress
    // untouched.
    std::unique_ptr<OutputRecording> recording =
        OutputRecording::Start(path, registers_.SamplingFrequency(), frameLimit, error);
    if (!recording) {
        return false;
    }
    recording_ = std::move(recording); // the replaced one finishes its file
    return true;
}

bool Converters::StopRecording(std::string& error) {
    if (!recording_) {
        return true;
    }
    const bool finished = recording_->Finish(error);
    // Reset even when Finish fails, so the failed recording is gone either way.
    recording_.reset();
    return finished;
}

std::optional<OutputRecordingStatus> Converters::RecordingStatus() const {
    if (!recording_) {
        return std::nullopt;
    }
    return recording_->Status();
}

std::span<const int32_t> Converters::CapturedSamples(unsigned port) const {
    if (port >= kOutputPorts) {
        return {};
    }
    // The span points into the vector, so the next captured frame or ClearCapturedSamples can
    // invalidate it.
    return outputs_[port].captured;
}

void Converters::ClearCapturedSamples(unsigned port) {
    if (port < kOutputPorts) {
        outputs_[port].captured.clear();
    }
}

void Converters::FlushWav(OutputState& output) {
    if (!output.wav || output.wavPending.empty()) {
        return;
    }
    std::string error;
    // Only the first write error is kept. Pending samples are dropped even on failure, so the
    // buffer cannot keep growing.
    if (!output.wav->Write(output.wavPending, error) && output.wavError.empty()) {
        output.wavError = error;
    }
    output.wavPending.clear();
}

} // namespace kalix::sim

// A recording of all eight outputs of the simulated Kalix16 (after gain) into one
// 8-channel 24-bit WAV file, frame by frame as the device plays them: what a person
// records to listen to or to compare. It can end by itself after a number of frames,
// finishing its file at once, so that a recording of N seconds needs nobody to stop it.
//
// Not synchronised: the converters own it and feed it under the device lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/packet_codec.h"

namespace kalix::sim {

class WavWriter;

struct OutputRecordingStatus {
    std::string path;
    uint32_t sampleRate = 0;
    uint64_t frames = 0;     // recorded so far
    uint64_t frameLimit = 0; // 0: until stopped
    bool finished = false;   // the limit was reached and the file finished
    std::string error;       // the first write or finish failure, empty when none
};

class OutputRecording {
public:
    // Creates the file; null with `error` set when it cannot be created. `frameLimit` 0
    // records until Finish.
    static std::unique_ptr<OutputRecording> Start(const std::string& path, uint32_t sampleRate,
                                                  uint64_t frameLimit, std::string& error);
    ~OutputRecording(); // finishes the file if that was not done
    OutputRecording(const OutputRecording&) = delete;
    OutputRecording& operator=(const OutputRecording&) = delete;

    // One frame as played (after gain); nothing once finished.
    void Add(const OutFrame& frame);
    // Writes what is pending and closes the file (idempotent); false with `error` set when
    // a write or the close failed at any time.
    bool Finish(std::string& error);
    OutputRecordingStatus Status() const;

private:
    OutputRecording() = default;
    void Flush();

    std::unique_ptr<WavWriter> writer_;
    std::vector<int32_t> pending_;
    OutputRecordingStatus status_;
};

} // namespace kalix::sim

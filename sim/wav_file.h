// 24-bit WAV files for the simulated converters, through libsndfile: mono per output
// port, or all outputs in one file. Samples are signed 24-bit values held in int32_t, as
// everywhere in the device model.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kalix::sim {

class WavWriter {
public:
    // Creates (or truncates) a 24-bit PCM WAV file of `channels` channels at `sampleRate`.
    // On failure returns null and sets `error` to a message naming the file and the cause.
    static std::unique_ptr<WavWriter> Create(const std::string& path, uint32_t sampleRate, std::string& error,
                                             unsigned channels = 1);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends samples (frames of interleaved channels); false with `error` set when the
    // file could not take all of them.
    bool Write(std::span<const int32_t> samples, std::string& error);
    // Writes the header and closes the file; false with `error` set on failure. Later
    // writes fail.
    bool Close(std::string& error);

private:
    struct Handle;
    explicit WavWriter(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// Reads one channel of any audio file libsndfile understands, converted to 24-bit samples.
// `sampleRate` receives the file's rate. False with `error` set when the file cannot be
// opened or read or has no channel `channel`.
bool ReadAudioChannel(const std::string& path, unsigned channel, std::vector<int32_t>& samples,
                      uint32_t& sampleRate, std::string& error);

} // namespace kalix::sim

#include "sim/wav_file.h"

#include <sndfile.h>

namespace kalix::sim {

struct WavWriter::Handle {
    SNDFILE* file = nullptr;
    std::string path;
};

WavWriter::WavWriter(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

WavWriter::~WavWriter() {
    std::string ignored;
    Close(ignored);
}

std::unique_ptr<WavWriter> WavWriter::Create(const std::string& path, uint32_t sampleRate, std::string& error,
                                             unsigned channels) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error = "cannot create WAV file " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    auto handle = std::make_unique<Handle>();
    handle->file = file;
    handle->path = path;
    return std::unique_ptr<WavWriter>(new WavWriter(std::move(handle)));
}

bool WavWriter::Write(std::span<const int32_t> samples, std::string& error) {
    if (handle_->file == nullptr) {
        error = "WAV file " + handle_->path + " is closed";
        return false;
    }
    // libsndfile takes int samples left-justified in 32 bits.
    std::vector<int> scaled(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        scaled[i] = static_cast<int>(static_cast<uint32_t>(samples[i]) << 8);
    }
    const sf_count_t written =
        sf_write_int(handle_->file, scaled.data(), static_cast<sf_count_t>(scaled.size()));
    if (written != static_cast<sf_count_t>(scaled.size())) {
        error = "cannot write WAV file " + handle_->path + ": " + sf_strerror(handle_->file);
        return false;
    }
    return true;
}

bool WavWriter::Close(std::string& error) {
    if (handle_->file == nullptr) {
        return true;
    }
    const int status = sf_close(handle_->file);
    handle_->file = nullptr;
    if (status != 0) {
        error = "cannot finish WAV file " + handle_->path + ": " + sf_error_number(status);
        return false;
    }
    return true;
}

bool ReadAudioChannel(const std::string& path, unsigned channel, std::vector<int32_t>& samples,
                      uint32_t& sampleRate, std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = "cannot open audio file " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (channel >= static_cast<unsigned>(info.channels)) {
        error = "audio file " + path + " has " + std::to_string(info.channels) + " channel(s), no channel " +
                std::to_string(channel);
        sf_close(file);
        return false;
    }
    std::vector<int> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t read = sf_readf_int(file, interleaved.data(), info.frames);
    const bool complete = read == info.frames;
    if (!complete) {
        error = "cannot read audio file " + path + ": " + sf_strerror(file);
    }
    sf_close(file);
    if (!complete) {
        return false;
    }
    samples.resize(static_cast<size_t>(info.frames));
    for (size_t frame = 0; frame < samples.size(); ++frame) {
        samples[frame] = interleaved[frame * static_cast<size_t>(info.channels) + channel] >> 8;
    }
    sampleRate = static_cast<uint32_t>(info.samplerate);
    return true;
}

} // namespace kalix::sim

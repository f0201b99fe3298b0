// Audio files for the ASIO host, through libsndfile: any file it reads (WAV of 16/24/32-bit
// integers or 32-bit floats, and more) as 32-bit integer frames, and 24-bit WAV out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalix::asio_host {

struct AudioData {
    std::vector<int32_t> samples; // interleaved, full scale in 32 bits
    int channels = 0;
    int rate = 0;
    int64_t Frames() const { return channels == 0 ? 0 : static_cast<int64_t>(samples.size()) / channels; }
};

// False with a one-line *error naming the file.
bool ReadAudioFile(const std::string& path, AudioData* data, std::string* error);
bool WriteWav24(const std::string& path, const AudioData& data, std::string* error);

} // namespace kalix::asio_host

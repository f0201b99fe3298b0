/*
 * Reads and writes audio through libsndfile. ReadAudioFile takes any file the library opens and
 * stores all its frames as interleaved 32-bit integers in AudioData. WriteWav24 writes such data
 * back as 24-bit PCM WAV. Both return false with a one-line message that names the file.
 */
#include "tools/kalix16/asio_audio_file.h"

#include <sndfile.h>

namespace kalix::asio_host {

bool ReadAudioFile(const std::string& path, AudioData* data, std::string* error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        *error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    // Floating-point files clip at full scale rather than wrap around.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    data->channels = info.channels;
    data->rate = info.samplerate;
    // Zero-filled to frames times channels, so it holds exactly the interleaved frames that are
    // read.
    data->samples.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0);
    const sf_count_t read = sf_readf_int(file, data->samples.data(), info.frames);
    sf_close(file);
    // A short read is reported before the empty check. A file of zero frames passes this test and
    // is caught below.
    if (read != info.frames) {
        *error = "cannot read " + path + ": it ends after " + std::to_string(read) + " of " +
                 std::to_string(info.frames) + " frames";
        return false;
    }
    if (info.frames == 0) {
        *error = path + " holds no audio";
        return false;
    }
    return true;
}

bool WriteWav24(const std::string& path, const AudioData& data, std::string* error) {
    SF_INFO info{};
    info.channels = data.channels;
    info.samplerate = data.rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    // libsndfile converts the full-scale 32-bit samples to 24 bits on the way out.
    const sf_count_t written = sf_writef_int(file, data.samples.data(), data.Frames());
    const int closed = sf_close(file);
    // A failing close also counts, since data still buffered may not have reached the disk.
    if (written != data.Frames() || closed != 0) {
        *error = "cannot write " + path + ": the disk refused part of it";
        return false;
    }
    return true;
}

} // namespace kalix::asio_host

/*
 * Opens audio files through descriptors it opens itself, refusing anything but a regular file, and
 * hands them to libsndfile with SF_FALSE so that closing the descriptor stays with this code.
 * WavWriter keeps the SNDFILE and descriptor in a private Handle, and Close releases the SNDFILE
 * before the descriptor. Samples cross into libsndfile as ints left-justified in 32 bits: shifted
 * up by 8 on write and down by 8 on read.
 */
#include "sim/wav_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalix::sim {

namespace {

// Opens a file the daemon reads or writes for a person: without waiting for anyone (a
// FIFO or a device would hold the caller, and the device with it) and only when it is a
// regular file. -1 with `error` set otherwise. The descriptor blocks again on return.
int OpenRegularFile(const std::string& path, int flags, const char* failure, std::string& error) {
    int fd;
    // Retried while a signal interrupts the open; O_NONBLOCK keeps open from waiting on a FIFO or
    // device.
    do {
        fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // ENXIO comes from special files, such as a FIFO opened nonblocking for writing with no
        // reader, so it is reported as not a regular file.
        error = std::string(failure) + " " + path + ": " +
                (errno == ENXIO ? "not a regular file" : std::strerror(errno));
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = std::string(failure) + " " + path + ": not a regular file";
        close(fd);
        return -1;
    }
    // Blocking is restored so that libsndfile's reads and writes behave as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

struct WavWriter::Handle {
    SNDFILE* file = nullptr;
    int fd = -1; // libsndfile writes through it; closed after it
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
    const int fd = OpenRegularFile(path, O_RDWR | O_CREAT, "cannot create WAV file", error);
    if (fd < 0) {
        return nullptr;
    }
    // Truncation waits until the type check has passed, so only a regular file is ever emptied.
    if (ftruncate(fd, 0) != 0) {
        error = "cannot create WAV file " + path + ": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    // With SF_FALSE, sf_close leaves fd open, so every failure path and Close must close it.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        error = "cannot create WAV file " + path + ": " + sf_strerror(nullptr);
        close(fd);
        return nullptr;
    }
    auto handle = std::make_unique<Handle>();
    handle->file = file;
    handle->fd = fd;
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
        // The shift is done on uint32_t to keep the sign: -1 (0xFFFFFFFF) becomes 0xFFFFFF00.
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
    // The file pointer is cleared whatever sf_close returns, so a failed finish still refuses
    // later writes and a second Close.
    const int status = sf_close(handle_->file);
    handle_->file = nullptr;
    close(handle_->fd);
    handle_->fd = -1;
    if (status != 0) {
        error = "cannot finish WAV file " + handle_->path + ": " + sf_error_number(status);
        return false;
    }
    return true;
}

bool ReadAudioChannel(const std::string& path, unsigned channel, std::vector<int32_t>& samples,
                      uint32_t& sampleRate, std::string& error) {
    SF_INFO info{};
    const int fd = OpenRegularFile(path, O_RDONLY, "cannot open audio file", error);
    if (fd < 0) {
        return false;
    }
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        error = "cannot open audio file " + path + ": " + sf_strerror(nullptr);
        close(fd);
        return false;
    }
    if (channel >= static_cast<unsigned>(info.channels)) {
        error = "audio file " + path + " has " + std::to_string(info.channels) + " channel(s), no channel " +
                std::to_string(channel);
        sf_close(file);
        close(fd);
        return false;
    }
    // libsndfile reads whole frames, so all channels are read and only `channel` is kept.
    std::vector<int> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t read = sf_readf_int(file, interleaved.data(), info.frames);
    const bool complete = read == info.frames;
    if (!complete) {
        error = "cannot read audio file " + path + ": " + sf_strerror(file);
    }
    sf_close(file);
    close(fd);
    if (!complete) {
        return false;
    }
    samples.resize(static_cast<size_t>(info.frames));
    for (size_t frame = 0; frame < samples.size(); ++frame) {
        // For example, a 16-bit sample 0x4000 arrives as 0x40000000 and becomes 0x400000.
        samples[frame] = interleaved[frame * static_cast<size_t>(info.channels) + channel] >> 8;
    }
    sampleRate = static_cast<uint32_t>(info.samplerate);
    return true;
}

} // namespace kalix::sim

/*
 * Buffers played output frames, interleaved, in pending_ and hands them to WavWriter in chunks.
 * Finish flushes the rest and closes the writer, and the destructor calls it too. Only the first
 * write or close failure is kept in status_.error, and Finish reports it again on every later
 * call.
 */
#include "sim/output_recording.h"

#include "sim/wav_file.h"

namespace kalix::sim {

namespace {

// A flush happens once pending_ holds kChunkFrames × kOutputPorts samples, for example 1024 × 8 =
// 8192.
constexpr size_t kChunkFrames = 1024;

} // namespace

std::unique_ptr<OutputRecording> OutputRecording::Start(const std::string& path, uint32_t sampleRate,
                                                        uint64_t frameLimit, std::string& error) {
    std::unique_ptr<WavWriter> writer = WavWriter::Create(path, sampleRate, error, kOutputPorts);
    if (!writer) {
        return nullptr;
    }
    std::unique_ptr<OutputRecording> recording(new OutputRecording());
    recording->writer_ = std::move(writer);
    recording->pending_.reserve(kChunkFrames * kOutputPorts);
    recording->status_.path = path;
    recording->status_.sampleRate = sampleRate;
    recording->status_.frameLimit = frameLimit;
    return recording;
}

OutputRecording::~OutputRecording() {
    std::string ignored;
    Finish(ignored);
}

void OutputRecording::Add(const OutFrame& frame) {
    if (status_.finished || !writer_) {
        return;
    }
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    ++status_.frames;
    // With frameLimit 48000, the 48000th frame is buffered and the file is finished at once; later
    // frames are dropped by the check above.
    if (status_.frameLimit != 0 && status_.frames >= status_.frameLimit) {
        std::string ignored;
        Finish(ignored);
        status_.finished = true;
        return;
    }
    if (pending_.size() >= kChunkFrames * kOutputPorts) {
        Flush();
    }
}

bool OutputRecording::Finish(std::string& error) {
    if (writer_) {
        Flush();
        std::string closeError;
        if (!writer_->Close(closeError) && status_.error.empty()) {
            status_.error = closeError;
        }
        // With the writer gone, later Finish calls only report the stored error.
        writer_.reset();
    }
    if (!status_.error.empty()) {
        error = status_.error;
        return false;
    }
    return true;
}

OutputRecordingStatus OutputRecording::Status() const {
    return status_;
}

void OutputRecording::Flush() {
    if (pending_.empty()) {
        return;
    }
    std::string error;
    if (!writer_->Write(pending_, error) && status_.error.empty()) {
        status_.error = error;
    }
    pending_.clear();
}

} // namespace kalix::sim

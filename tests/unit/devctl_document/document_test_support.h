// What the settings document tests share: a console captured into a string, a record
// with every document field set, and documents built from port lines.
#pragma once

#include "devctl/settings_document.h"
#include "shared/settings_record.h"

#include "tests/unit/win32_xml/win32_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace kalix::testing {

class Console {
public:
    Console() : file_(std::tmpfile()) {
        if (file_ == nullptr) {
            ADD_FAILURE() << "no temporary file for the console";
        }
    }
    ~Console() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    std::FILE* File() const { return file_; }

    // Everything printed since the last call; the same FILE goes on being written.
    std::string Take() {
        std::fflush(file_);
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            text.append(buffer, got);
        }
        if (ftruncate(fileno(file_), 0) != 0) {
            ADD_FAILURE() << "cannot empty the console file";
        }
        std::rewind(file_);
        return text;
    }

private:
    std::FILE* file_;
};

// A record as GetSettings might return it, with bytes outside the document marked so
// that a change to them shows.
inline SettingsRecord MarkedRecord() {
    SettingsRecord record = DefaultSettingsRecord();
    for (uint32_t port = 0; port < kOutputPortCount; ++port) {
        record.channels[port].volume = static_cast<uint8_t>(100 + port);
        record.channels[port].mute = 0;
        record.outputSource[port] = static_cast<int32_t>(kOutputPortCount - 1 - port);
    }
    record.sampleRate = 96000;
    record.latency = 512;
    record.irpBuffers = 3;
    record.modeFlagA = 1;
    record.firmwareRevision = 'C';
    record.linkWeave[5].sendEnable = 1;
    record.linkWeave[5].targetPort = 9;
    return record;
}

inline bool SameBytes(const SettingsRecord& a, const SettingsRecord& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A document with the device element as written, holding the given port lines.
inline std::string DocumentWith(const std::string& device, const std::string& ports) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + device + "\n" + ports + "</device>\n";
}

inline const std::string kDevice =
    "<device name=\"KALIX16\" sample_rate=\"48000\" irp_buffer=\"2\" latency=\"64\">";

} // namespace kalix::testing

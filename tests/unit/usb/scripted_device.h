// A device model that follows a script: a table of the control requests it expects, in
// order, with their answers (data, short data, stall), and per-endpoint answers for
// data transfers. A request that does not match is answered with a stall and logged as
// a failure naming both requests.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/usb_device_model.h"

namespace usb_test {

// Lets a test stand in for a USB device. Control requests are checked, in order, against a queue
// of expected requests, and data transfers draw from a queue of answers kept per endpoint. The bus
// reaches the device through the function table from Ops(), whose context pointer is the
// ScriptedDevice. The test fills the queues with Expect and Answer and reads Failures and Received
// afterwards. Every member takes one mutex, so the queues and logs are touched by one call at a
// time.
struct ExpectedRequest {
    KxUsbSetupPacket setup;
    std::vector<UCHAR> hostData; // what an OUT request must carry
    std::vector<UCHAR> reply;    // what an IN request returns (may be shorter than wLength)
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

struct DataAnswer {
    std::vector<UCHAR> bytes; // IN: delivered; OUT: ignored
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

// A request without data that the device accepts.
inline ExpectedRequest NoData(UCHAR bmRequestType, UCHAR request, USHORT value, USHORT index) {
    return {{bmRequestType, request, value, index, 0}, {}, {}, USBD_STATUS_SUCCESS};
}

inline std::string Describe(const KxUsbSetupPacket& s) {
    char text[96];
    std::snprintf(text, sizeof(text), "bmRequestType %02X bRequest %02X wValue %04X wIndex %04X wLength %u",
                  s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
    return text;
}

class ScriptedDevice {
public:
    // One static table serves every instance; each lambda casts the context back and forwards the
    // call, and the third lambda ignores its arguments and gives every endpoint and length the
    // same pace.
    static const KxUsbDeviceModelOps& Ops() {
        static const KxUsbDeviceModelOps ops = {
            [](PVOID m, const KxUsbSetupPacket* s, PUCHAR d, PULONG a) {
                return static_cast<ScriptedDevice*>(m)->Control(*s, d, a);
            },
            [](PVOID m, UCHAR e, PUCHAR b, ULONG l, PULONG a) {
                return static_cast<ScriptedDevice*>(m)->Transfer(e, b, l, a);
            },
            [](PVOID, UCHAR, ULONG) {
                return KxUsbTransferPace{1, 1000};
            },
        };
        return ops;
    }

    void Expect(std::vector<ExpectedRequest> requests) {
        std::lock_guard lock(mutex_);
        for (auto& r : requests) {
            script_.push_back(std::move(r));
        }
    }
    void Answer(UCHAR endpoint, DataAnswer answer) {
        std::lock_guard lock(mutex_);
        data_[endpoint].push_back(std::move(answer));
    }
    // Returns a copy, so asking twice reports the same things; of the requests still unsent, only
    // the first is named.
    std::vector<std::string> Failures() {
        std::lock_guard lock(mutex_);
        auto out = failures_;
        if (!script_.empty()) {
            out.push_back("expected but never sent: " + Describe(script_.front().setup));
        }
        return out;
    }
    std::vector<std::vector<UCHAR>> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    USBD_STATUS Control(const KxUsbSetupPacket& s, PUCHAR data, PULONG actual) {
        std::lock_guard lock(mutex_);
        if (script_.empty()) {
            failures_.push_back("unexpected request: " + Describe(s));
            return USBD_STATUS_STALL_PID;
        }
        // The entry is popped before it is compared, so a wrong request uses up its entry and the
        // next request is matched against the one after it.
        ExpectedRequest expected = script_.front();
        script_.pop_front();
        const auto& e = expected.setup;
        if (e.bmRequestType != s.bmRequestType || e.bRequest != s.bRequest || e.wValue != s.wValue ||
            e.wIndex != s.wIndex || e.wLength != s.wLength) {
            failures_.push_back("expected " + Describe(e) + ", got " + Describe(s));
            return USBD_STATUS_STALL_PID;
        }
        // Bit 7 of bmRequestType clear means host-to-device: the wLength bytes sent are compared
        // with hostData, and a mismatch is logged, but the request still completes with its
        // scripted status.
        if ((s.bmRequestType & 0x80) == 0) {
            std::vector<UCHAR> sent(data, data + s.wLength);
            if (sent != expected.hostData) {
                failures_.push_back("wrong data with " + Describe(s));
            }
            *actual = s.wLength;
        } else {
            // Short replies are allowed: with a 41-byte reply and wLength 9, 9 bytes are copied
            // and *actual is 9; with a 9-byte reply and wLength 41, *actual is also 9.
            const size_t n = expected.reply.size() < s.wLength ? expected.reply.size() : s.wLength;
            std::copy(expected.reply.begin(), expected.reply.begin() + n, data);
            *actual = static_cast<ULONG>(n);
        }
        return expected.status;
    }

    USBD_STATUS Transfer(UCHAR endpoint, PUCHAR buffer, ULONG length, PULONG actual) {
        std::lock_guard lock(mutex_);
        auto& answers = data_[endpoint];
        // OUT data is recorded and counted as fully taken before any answer is looked up, so an
        // OUT endpoint with no answers still succeeds, while an IN endpoint with none stalls.
        if ((endpoint & 0x80) == 0) {
            received_.emplace_back(buffer, buffer + length);
            *actual = length;
        }
        if (answers.empty()) {
            return (endpoint & 0x80) == 0 ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
        }
        DataAnswer answer = answers.front();
        answers.pop_front();
        if ((endpoint & 0x80) != 0) {
            const size_t n = answer.bytes.size() < length ? answer.bytes.size() : length;
            std::copy(answer.bytes.begin(), answer.bytes.begin() + n, buffer);
            *actual = static_cast<ULONG>(n);
        }
        return answer.status;
    }

    std::mutex mutex_;
    std::deque<ExpectedRequest> script_;
    std::map<UCHAR, std::deque<DataAnswer>> data_;
    std::vector<std::string> failures_;
    std::vector<std::vector<UCHAR>> received_;
};

// A small device: interface 0 with alternate 0 (no endpoints) and alternate 1
// (interrupt OUT 0x01, 64 bytes; bulk IN 0x81, 512 bytes).
inline const std::vector<UCHAR>& SmallDeviceDescriptor() {
    static const std::vector<UCHAR> bytes = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x34,
                                             0x12, 0x78, 0x56, 0x01, 0x00, 0, 0, 0,  1};
    return bytes;
}
inline const std::vector<UCHAR>& SmallConfiguration() {
    // Rows of nine, nine, nine, seven and seven bytes make 41, the total that the scripts request
    // after reading the 9-byte header.
    static const std::vector<UCHAR> bytes = {
        9, 2, 41,   0,    1,    1,    0, 0x80, 50, //
        9, 4, 0,    0,    0,    0xFF, 0, 0,    0,  //
        9, 4, 0,    1,    2,    0xFF, 0, 0,    0,  //
        7, 5, 0x01, 0x03, 64,   0,    1,           //
        7, 5, 0x81, 0x02, 0x00, 0x02, 0,           //
    };
    return bytes;
}

// The reply is the first min(length, size) bytes: GetDescriptor(2, 9, SmallConfiguration())
// answers with the 9-byte header, and with 41 it answers with the whole block.
inline ExpectedRequest GetDescriptor(UCHAR type, USHORT length, const std::vector<UCHAR>& bytes) {
    return {
        {0x80, 0x06, static_cast<USHORT>(type << 8), 0, length},
        {},
        std::vector<UCHAR>(bytes.begin(), bytes.begin() + (length < bytes.size() ? length : bytes.size()))};
}

} // namespace usb_test

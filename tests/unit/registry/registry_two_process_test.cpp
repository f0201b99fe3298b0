// Two processes on one database file: the registry's promise that a value write is
// atomic, and that read-modify-write loses nothing, must hold across processes.
#include "registry_test_support.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace kalix::registry::testing {
namespace {

constexpr const char* kKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\0005";
constexpr const char* kName = "MixerKALIX16160";
constexpr std::size_t kRecordSize = 1884;

// Exit codes of a child that could not do its part.
constexpr int kChildCannotOpen = 10;
constexpr int kChildWriteFailed = 11;
constexpr int kChildUpdateFailed = 12;
constexpr int kChildCreateFailed = 13;

bool IsUniform(const std::vector<uint8_t>& data) {
    return std::all_of(data.begin(), data.end(), [&](uint8_t b) { return b == data.front(); });
}

uint32_t CounterOf(const RegValue* value) {
    uint32_t counter = 0;
    if (value != nullptr && value->data.size() == sizeof counter) {
        std::memcpy(&counter, value->data.data(), sizeof counter);
    }
    return counter;
}

std::optional<RegValue> Incremented(const RegValue* current) {
    const uint32_t next = CounterOf(current) + 1;
    RegValue value{"", RegType::Dword, std::vector<uint8_t>(sizeof next)};
    std::memcpy(value.data.data(), &next, sizeof next);
    return value;
}

// Runs `body` in a forked child, which opens its own store on `path`; the child never
// returns into the test framework. The child's exit code is what `body` returns.
template <typename Body> pid_t StartChild(const std::string& path, Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        RegStatus status = RegStatus::Ok;
        std::string message;
        std::unique_ptr<Store> store = Store::Open(path, status, message);
        _exit(store == nullptr ? kChildCannotOpen : body(*store));
    }
    return pid;
}

class RegistryTwoProcessTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(store_->CreateKey(kKey), RegStatus::Ok);
    }
};

TEST_F(RegistryTwoProcessTest, ReaderSeesOnlyWholeRecordsWhileAnotherProcessWrites) {
    ASSERT_EQ(store_->SetValue(kKey, kName, RegType::Binary, Filled(kRecordSize, 0)), RegStatus::Ok);
    int started[2];
    ASSERT_EQ(pipe(started), 0);

    // The writer fills the whole record with one byte per write, a different byte each
    // time, until it is killed.
    const pid_t writer = StartChild(dbPath_, [&](Store& store) {
        close(started[0]);
        for (uint32_t round = 1;; ++round) {
            const auto fill = static_cast<uint8_t>(round);
            if (store.SetValue(kKey, kName, RegType::Binary, Filled(kRecordSize, fill)) != RegStatus::Ok) {
                return kChildWriteFailed;
            }
            if (round == 1) {
                const char ready = 1;
                (void)!write(started[1], &ready, 1);
                close(started[1]);
            }
        }
    });
    ASSERT_GT(writer, 0);
    close(started[1]);
    char ready = 0;
    const ssize_t got = read(started[0], &ready, 1);
    close(started[0]);

    // Reads go on until the record has changed many times under them; the bound on
    // reads only keeps a stalled writer from stalling the test.
    constexpr int kMaxReads = 20000;
    constexpr int kChangesToSee = 50;
    int changes = 0;
    uint8_t lastFill = 0;
    for (int i = 0; got == 1 && i < kMaxReads && changes < kChangesToSee; ++i) {
        RegValue value;
        const RegStatus status = store_->QueryValue(kKey, kName, value);
        if (status != RegStatus::Ok) {
            ADD_FAILURE() << "read " << i << ": " << ToString(status) << ": " << store_->LastMessage();
            break;
        }
        if (value.data.size() != kRecordSize || !IsUniform(value.data)) {
            ADD_FAILURE() << "read " << i << " saw a mixed record of " << value.data.size() << " bytes";
            break;
        }
        changes += value.data.front() != lastFill ? 1 : 0;
        lastFill = value.data.front();
    }

    // Killed wherever it is, mid-write included: the record must still be whole.
    kill(writer, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(writer, &wstatus, 0), writer);
    ASSERT_EQ(got, 1) << "the writer ended before its first write, exit code " << WEXITSTATUS(wstatus);
    EXPECT_TRUE(WIFSIGNALED(wstatus)) << "the writer stopped by itself, exit code " << WEXITSTATUS(wstatus);

    std::unique_ptr<Store> reopened = OpenStore();
    ASSERT_NE(reopened, nullptr);
    RegValue value;
    ASSERT_EQ(reopened->QueryValue(kKey, kName, value), RegStatus::Ok) << reopened->LastMessage();
    EXPECT_EQ(value.data.size(), kRecordSize);
    EXPECT_TRUE(IsUniform(value.data));
}

TEST_F(RegistryTwoProcessTest, ConcurrentUpdatesFromTwoProcessesLoseNoIncrement) {
    constexpr int kRounds = 100;
    const pid_t other = StartChild(dbPath_, [](Store& store) {
        for (int i = 0; i < kRounds; ++i) {
            if (store.Update(kKey, "Counter", Incremented) != RegStatus::Ok) {
                return kChildUpdateFailed;
            }
        }
        return 0;
    });
    ASSERT_GT(other, 0);
    for (int i = 0; i < kRounds; ++i) {
        const RegStatus status = store_->Update(kKey, "Counter", Incremented);
        if (status != RegStatus::Ok) {
            ADD_FAILURE() << "update " << i << ": " << ToString(status) << ": " << store_->LastMessage();
            break;
        }
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(other, &wstatus, 0), other);
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_EQ(WEXITSTATUS(wstatus), 0);

    RegValue value;
    ASSERT_EQ(store_->QueryValue(kKey, "Counter", value), RegStatus::Ok);
    EXPECT_EQ(CounterOf(&value), 2u * kRounds);
}

// Several processes meeting a registry file that does not exist yet: each must either
// create the tables or find them complete, never mistake a half-seen one for foreign.
TEST(RegistryTwoProcess, ProcessesOpeningOneNewFileTogetherAllSucceed) {
    constexpr int kRounds = 20;
    constexpr int kProcesses = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempFolder folder;
        const std::string path = folder.File("registry.db");
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Every child waits at the gate so that all open at the same moment.
                close(gate[1]);
                char unused = 0;
                (void)!read(gate[0], &unused, 1);
                RegStatus status = RegStatus::Ok;
                std::string message;
                std::unique_ptr<Store> store = Store::Open(path, status, message);
                if (store == nullptr) {
                    _exit(kChildCannotOpen);
                }
                _exit(store->CreateKey("HKLM\\Process" + std::to_string(i)) == RegStatus::Ok
                          ? 0
                          : kChildCreateFailed);
            }
            if (pid > 0) {
                children.push_back(pid);
            }
        }
        close(gate[0]);
        close(gate[1]);
        for (const pid_t pid : children) {
            int wstatus = 0;
            ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
            EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
                << "a process failed with exit code " << WEXITSTATUS(wstatus);
        }
        ASSERT_EQ(children.size(), static_cast<std::size_t>(kProcesses));

        RegStatus status = RegStatus::Ok;
        std::string message;
        std::unique_ptr<Store> store = Store::Open(path, status, message);
        ASSERT_NE(store, nullptr) << message;
        std::vector<std::string> names;
        ASSERT_EQ(store->EnumSubkeys("HKLM", names), RegStatus::Ok);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses));
    }
}

} // namespace
} // namespace kalix::registry::testing

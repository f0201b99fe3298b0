/*
 * Holds a process-wide queue of scripted modal answers and a log of modal records, both behind one
 * mutex so any thread may script, take or record. ScriptModalAnswer appends; TakeModalAnswer
 * removes the earliest queued answer of the requested kind and leaves answers of other kinds in
 * place. RecordModal appends to the log, ModalRecords hands back a copy, and ResetModalScript
 * empties both.
 */
#include "platform/gui/modal_script.h"

#include <deque>
#include <mutex>

namespace kalix::gui {
namespace {

struct Script {
    std::mutex mutex;
    std::deque<ModalAnswer> answers;
    std::vector<ModalRecord> records;
};

Script& TheScript() {
    // Never destroyed, so code running during static destruction at exit still finds a valid
    // mutex.
    static Script* script = new Script; // lives until the process ends
    return *script;
}

} // namespace

void ScriptModalAnswer(ModalAnswer answer) {
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.answers.push_back(std::move(answer));
}

std::optional<ModalAnswer> TakeModalAnswer(ModalKind kind) {
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    // Linear scan in queue order, so answers of one kind are taken first in, first out.
    for (auto it = script.answers.begin(); it != script.answers.end(); ++it) {
        if (it->kind == kind) {
            ModalAnswer answer = std::move(*it);
            script.answers.erase(it);
            return answer;
        }
    }
    return std::nullopt;
}

void RecordModal(ModalRecord record) {
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.records.push_back(std::move(record));
}

std::vector<ModalRecord> ModalRecords() {
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
    // recording.
    return script.records;
}

void ResetModalScript() {
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.answers.clear();
    script.records.clear();
}

} // namespace kalix::gui

/*
 * Keeps the installed sinks in one process-wide list behind one mutex. Every function holds that
 * mutex for the whole of its work.
 */
#include "log/sink.hpp"

#include <mutex>
#include <vector>

namespace vandrel::log {

namespace {

std::mutex& sinks_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::shared_ptr<Sink>>& sinks() {
    static std::vector<std::shared_ptr<Sink>> s;
    return s;
}

}  // namespace

void install_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinks_mutex());
    sinks().push_back(std::move(sink));
}

void clear_sinks() {
    std::lock_guard lock(sinks_mutex());
    sinks().clear();
}

// The lock is held during each write, so writes from different threads never interleave. A sink's
// write must not log itself, since std::mutex cannot be locked again by the same thread.
void dispatch(const Record& record) {
    std::lock_guard lock(sinks_mutex());
    for (auto& s : sinks()) {
        if (s->enabled(record.level, record.target)) {
            s->write(record);
        }
    }
}

bool any_sink_enabled(Level level, std::string_view target) {
    std::lock_guard lock(sinks_mutex());
    for (auto& s : sinks()) {
        if (s->enabled(level, target)) {
            return true;
        }
    }
    return false;
}

}  // namespace vandrel::log

/*
 * Routes the free logging functions to the process-wide sink list kept by the sink code.
 */
#include "log/log.hpp"

#include "log/sink.hpp"

namespace vandrel::log {

void emit(Record record) {
    dispatch(record);
}

bool enabled(Level level, std::string_view target) {
    return any_sink_enabled(level, target);
}

}  // namespace vandrel::log

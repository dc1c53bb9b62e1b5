#pragma once

#include "log/log.hpp"

#include <memory>

namespace vandrel::log {

class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Record& record) = 0;
};

// Sinks are installed at start, before any task runs, and stay until exit.
void install_sink(std::shared_ptr<Sink> sink);
void clear_sinks();
void dispatch(const Record& record);
bool any_sink_enabled(Level level, std::string_view target);

}  // namespace vandrel::log

// The service's event source and its reports to the System event log
// (common/event_log.h), with the texts of the message table (message_table.h).
//
// Thread safety: both functions may be called from any thread; reports are made one at
// a time.
#pragma once

#include <cstdint>
#include <string_view>

class EventReporter {
  public:
    // The event source set-up of the process entry: keeps the source name (the service's
    // name) and the message file, the program's directory joined with the name of
    // `argv0` without its extension and with ".exe", and registers the source in the
    // System log.
    static void setUp(std::string_view sourceName, const char* argv0);

    // Registers the source again (every report rewrites its registry values) and writes
    // event `id` of `type` with the text of the process's language. Failures are silent:
    // the event is lost. Nothing happens before setUp.
    static void report(uint16_t type, uint32_t id);
};

// The start-up of the export command: a record file written out as data
// (see exporter/exporter.h) to a file or to the standard output.
//
// Thread-safety: runs on the main thread.
#pragma once

#include "base/logger.h"
#include "config/configuration.h"

namespace kavex::commands {

// Exports config.ExportSource in config.ExportFormat to config.ExportOutput
// (the standard output when empty). The stop signals keep their usual
// effect. A failure is fatal, "could not export the record" with the error
// (for a damaged line: "line N: ..."), after everything before it was
// written. Returns the exit status of a whole export (0).
int RunExport(const config::Configuration& config, const base::Logger& global);

}  // namespace kavex::commands

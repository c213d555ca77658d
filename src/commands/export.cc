#include "commands/export.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "exporter/exporter.h"

namespace kavex::commands {

int RunExport(const config::Configuration& config, const base::Logger& global) {
  // Nothing runs the service manager here: an interrupt ends the export.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  auto format = exporter::ParseFormat(config.ExportFormat);
  if (!format.ok()) global.Fatal("could not export the record", {{"error", format.error()}});
  std::FILE* out = stdout;
  if (!config.ExportOutput.empty()) {
    out = std::fopen(config.ExportOutput.c_str(), "wb");
    if (out == nullptr) {
      global.Fatal("could not export the record",
                   {{"error", base::Errorf("could not create %s: %s", config.ExportOutput, std::strerror(errno))}});
    }
  }
  auto events = exporter::Export(config.ExportSource, *format, out);
  // Everything before a damaged line is in the output before the program
  // ends, a fatal end included.
  const bool flushed = std::fflush(out) == 0;
  const int flush_errno = errno;
  if (out != stdout) std::fclose(out);
  if (!events.ok()) global.Fatal("could not export the record", {{"error", events.error()}});
  if (!flushed) {
    global.Fatal("could not export the record",
                 {{"error", base::Errorf("could not write the export: %s", std::strerror(flush_errno))}});
  }
  global.Info("record exported", {{"events", *events}, {"format", config.ExportFormat}});
  return 0;
}

}  // namespace kavex::commands

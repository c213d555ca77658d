// The standard process metrics of a Prometheus client, read from /proc at
// each scrape: process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds.
//
// Thread-safety: the functions read the process's own /proc files; any
// thread may scrape.
#pragma once

#include "base/error.h"
#include "metrics/metrics.h"

namespace kavex::metrics {

// Adds the process metrics to `registry`.
base::Error AddProcessMetrics(Registry& registry);

// What they read, for tests.
struct ProcessStats {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
};
// From /proc/self/stat (and /proc/stat for the boot time); fails when
// /proc cannot be read.
base::Result<ProcessStats> ReadProcessStats();
// Open file descriptors (entries of /proc/self/fd), or -1.
double OpenFds();
// The soft limit on open file descriptors, or -1.
double MaxFds();

}  // namespace kavex::metrics

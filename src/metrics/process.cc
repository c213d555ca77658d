/*
 * Turns the text files under /proc and a few system calls into numbers for the registry.
 * ReadProcessStats parses one snapshot into seconds and bytes, taking the boot time from a second
 * file; OpenFds and MaxFds stand alone. AddProcessMetrics wraps these readers in callbacks, so a
 * value is read when its callback runs, except the start time, which is fixed at registration.
 * Nothing is cached between calls.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavex::metrics {
namespace {

// Reads to the end of the stream rather than by size, since /proc files report a size of 0. A file
// that cannot be opened gives an empty string, which the parsers below notice by what is missing.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Seconds since the epoch at which the machine booted.
double BootTime() {
  std::istringstream in(ReadAll("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Skipping the rest of the line makes the next key the first word of a line, so "btime"
    // matches only as a label.
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

}  // namespace

base::Result<ProcessStats> ReadProcessStats() {
  const std::string stat = ReadAll("/proc/self/stat");
  // "pid (comm) state ...": the name may hold blanks and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return base::Error::New("cannot read /proc/self/stat");
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is the state (field 3)
  std::string f;
  while (in >> f) fields.push_back(f);
  // utime 14, stime 15, starttime 22, vsize 23, rss 24 (1-based, as in proc(5)).
  const auto at = [&fields](size_t n) { return n - 3 < fields.size() ? std::stod(fields[n - 3]) : 0.0; };
  if (fields.size() < 22) return base::Error::New("cannot read /proc/self/stat");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessStats s;
  // Both times are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give 3
  // seconds.
  s.cpu_seconds = (at(14) + at(15)) / ticks;
  // Field 22 counts ticks since boot, so the boot time moves it to the Unix epoch.
  s.start_time_seconds = BootTime() + at(22) / ticks;
  s.virtual_bytes = at(23);
  // The resident size is in pages, unlike the virtual size, which is already in bytes.
  s.resident_bytes = at(24) * page;
  return s;
}

double OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] != '.') n++;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

double MaxFds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(limit.rlim_cur);
}

base::Error AddProcessMetrics(Registry& registry) {
  // Makes a callback for one field of ProcessStats. The member pointer is captured by value, so
  // the callback outlives this function; each run parses /proc afresh and gives 0 when that fails.
  const auto stat = [](double ProcessStats::*field) {
    return [field] {
      auto s = ReadProcessStats();
      return s.ok() ? (*s).*field : 0.0;
    };
  };
  if (base::Error err = registry.AddCounterFunction("process_cpu_seconds_total",
                                                    "Total user and system CPU time spent in seconds.", {},
                                                    stat(&ProcessStats::cpu_seconds))) {
    return err;
  }
  if (base::Error err = registry.AddGaugeFunction("process_resident_memory_bytes", "Resident memory size in bytes.",
                                                  {}, stat(&ProcessStats::resident_bytes))) {
    return err;
  }
  if (base::Error err = registry.AddGaugeFunction("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                                  {}, stat(&ProcessStats::virtual_bytes))) {
    return err;
  }
  if (base::Error err =
          registry.AddGaugeFunction("process_open_fds", "Number of open file descriptors.", {}, [] { return OpenFds(); })) {
    return err;
  }
  if (base::Error err = registry.AddGaugeFunction("process_max_fds", "Maximum number of open file descriptors.", {},
                                                  [] { return MaxFds(); })) {
    return err;
  }
  // Read once: it never changes.
  auto start = ReadProcessStats();
  const double started = start.ok() ? start->start_time_seconds : 0;
  return registry.AddGaugeFunction("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.", {},
                                   [started] { return started; });
}

}  // namespace kavex::metrics

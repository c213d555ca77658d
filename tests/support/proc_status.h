// What /proc tells of a running process, for tests that bound its threads
// and memory.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace kavex::e2e {

// The number of threads of process `pid` (from /proc), or -1.
inline int ThreadCount(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (file == nullptr) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, file)) {
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  std::fclose(file);
  return threads;
}

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or -1.
inline long StatusKB(pid_t pid, const std::string& field) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (file == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::string format = field + ": %ld kB";
  while (std::fgets(line, sizeof line, file)) {
    if (std::sscanf(line, format.c_str(), &value) == 1) break;
  }
  std::fclose(file);
  return value;
}

// The scheduling policy (SCHED_OTHER, SCHED_IDLE, ...) of every thread of
// process `pid` whose name starts with `prefix`, by thread id.
inline std::map<int, int> ThreadPolicies(pid_t pid, const std::string& prefix) {
  std::map<int, int> policies;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return policies;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    char name[64] = {};
    if (FILE* comm = std::fopen((task + "/comm").c_str(), "r")) {
      if (!std::fgets(name, sizeof name, comm)) name[0] = 0;
      std::fclose(comm);
    }
    if (std::string(name).rfind(prefix, 0) != 0) continue;
    FILE* stat = std::fopen((task + "/stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[1024] = {};
    if (std::fgets(line, sizeof line, stat)) {
      // Fields after the name in parentheses; the policy is the 41st field.
      const char* at = std::strrchr(line, ')');
      int field = 2, policy = -1;
      for (const char* c = at; c && *c; c++) {
        if (*c != ' ') continue;
        field++;
        if (field == 41) {
          policy = std::atoi(c + 1);
          break;
        }
      }
      policies[std::atoi(entry->d_name)] = policy;
    }
    std::fclose(stat);
  }
  ::closedir(dir);
  return policies;
}

}  // namespace kavex::e2e

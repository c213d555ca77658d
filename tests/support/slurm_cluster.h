// A single-node Slurm cluster on this machine, for the tests and benchmarks
// of the league's Slurm executor: munged, slurmctld and slurmd on
// localhost, with a minimal slurm.conf (no cgroup plugins; job-completion
// data in a text file, so that sacct -c works without an accounting
// database), on free ports, everything in a folder of the caller's. The
// constructor starts the daemons and points SLURM_CONF at the
// configuration; the destructor stops them (SIGTERM, each waited for) and
// unsets it. Needs root (slurmd) and Debian's slurm-wlm and munge.
//
// Thread-safety: one thread uses a cluster.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/program.h"

namespace kavex::e2e {

class SlurmCluster {
 public:
  // Whether the programs it needs are installed and it may run them.
  static bool Available() {
    return ::geteuid() == 0 && ::access("/usr/sbin/slurmctld", X_OK) == 0 && ::access("/usr/sbin/slurmd", X_OK) == 0 &&
           ::access("/usr/sbin/munged", X_OK) == 0;
  }

  explicit SlurmCluster(std::string dir) : dir_(std::move(dir)) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/state");
    fs::create_directories(dir_ + "/spool");
    fs::permissions(dir_, fs::perms::owner_all);
    {
      std::ofstream key(dir_ + "/munge.key", std::ios::binary);
      std::random_device random;
      for (int i = 0; i < 1024; i++) key.put(static_cast<char>(random()));
    }
    fs::permissions(dir_ + "/munge.key", fs::perms::owner_read | fs::perms::owner_write);
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    std::ofstream(dir_ + "/slurm.conf")
        << "ClusterName=kavextest\nSlurmctldHost=localhost\n"
        << "SlurmctldPort=" << FreePort() << "\nSlurmdPort=" << FreePort() << "\n"
        << "AuthType=auth/munge\nAuthInfo=socket=" << dir_ << "/munge.sock\nCredType=cred/munge\n"
        << "SlurmUser=root\nSlurmdUser=root\n"
        << "StateSaveLocation=" << dir_ << "/state\nSlurmdSpoolDir=" << dir_ << "/spool\n"
        << "SlurmctldPidFile=" << dir_ << "/slurmctld.pid\nSlurmdPidFile=" << dir_ << "/slurmd.pid\n"
        << "SlurmctldLogFile=" << dir_ << "/slurmctld.log\nSlurmdLogFile=" << dir_ << "/slurmd.log\n"
        << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nJobAcctGatherType=jobacct_gather/none\n"
        << "AccountingStorageType=accounting_storage/none\n"
        << "JobCompType=jobcomp/filetxt\nJobCompLoc=" << dir_ << "/jobcomp.txt\n"
        << "SchedulerType=sched/backfill\nSelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
        << "ReturnToService=2\nMpiDefault=none\nSwitchType=switch/none\n"
        << "NodeName=localhost NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\n"
        << "PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP\n";
    setenv("SLURM_CONF", (dir_ + "/slurm.conf").c_str(), 1);
    munged_ = std::make_unique<Program>(
        Program::Binary{"/usr/sbin/munged"},
        std::vector<std::string>{"-F", "-f", "--socket=" + dir_ + "/munge.sock", "--key-file=" + dir_ + "/munge.key",
                                 "--pid-file=" + dir_ + "/munged.pid", "--seed-file=" + dir_ + "/munged.seed",
                                 "--log-file=" + dir_ + "/munged.log"},
        dir_ + "/munged.out");
    for (int i = 0; i < 500 && !fs::exists(dir_ + "/munge.sock"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ctld_ = std::make_unique<Program>(Program::Binary{"/usr/sbin/slurmctld"},
                                      std::vector<std::string>{"-D", "-i", "-f", dir_ + "/slurm.conf"},
                                      dir_ + "/slurmctld.out");
    slurmd_ = std::make_unique<Program>(Program::Binary{"/usr/sbin/slurmd"},
                                        std::vector<std::string>{"-D", "-N", "localhost", "-f", dir_ + "/slurm.conf"},
                                        dir_ + "/slurmd.out");
  }
  ~SlurmCluster() {
    for (auto* daemon : {slurmd_.get(), ctld_.get(), munged_.get()}) {
      if (daemon == nullptr) continue;
      daemon->Signal(SIGTERM);
      daemon->WaitExit(std::chrono::seconds(30));
    }
    unsetenv("SLURM_CONF");
  }

  // Whether the node takes jobs, within `limit`.
  bool WaitIdle(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Sinfo() == "idle") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  std::string Logs() const {
    return ReadFile(dir_ + "/slurmctld.log").substr(0, 3000) + ReadFile(dir_ + "/slurmd.log").substr(0, 3000);
  }

 private:
  std::string Sinfo() const {
    Program sinfo(Program::Binary{"/usr/bin/sinfo"}, {"-h", "-o", "%t"}, dir_ + "/sinfo.err", dir_ + "/sinfo.out");
    sinfo.WaitExit(std::chrono::seconds(30));
    std::string state;
    std::ifstream(dir_ + "/sinfo.out") >> state;
    return state;
  }

  const std::string dir_;
  std::unique_ptr<Program> munged_, ctld_, slurmd_;
};

}  // namespace kavex::e2e

// How many cores this process may use: its CPU affinity, and a CPU quota of its control
// group (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us / cpu.cfs_period_us) on the way up.
#include "cores.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The quota in cores of one cgroup directory, or 0 for none.
double quota_in(const std::string& dir) {
  std::ifstream v2(dir + "/cpu.max");
  std::string quota;
  double period = 0.0;
  if (v2 >> quota >> period) {
    if (quota == "max" || period <= 0.0) return 0.0;
    return std::stod(quota) / period;
  }
  std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
  double quota_us = 0.0, period_us = 0.0;
  if (q >> quota_us && p >> period_us && quota_us > 0.0 && period_us > 0.0)
    return quota_us / period_us;
  return 0.0;
}

// The smallest quota on the path of the process's cgroup of the given controller.
double cgroup_quota() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  double smallest = 0.0;
  while (std::getline(self, line)) {
    // hierarchy-ID:controllers:path; v2 has an empty controller list.
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::string root;
    if (controllers.empty())
      root = "/sys/fs/cgroup";
    else if (("," + controllers + ",").find(",cpu,") != std::string::npos)
      root = "/sys/fs/cgroup/cpu";
    else
      continue;
    for (;;) {
      const double q = quota_in(root + path);
      if (q > 0.0 && (smallest == 0.0 || q < smallest)) smallest = q;
      if (path.empty() || path == "/") break;
      path = path.substr(0, path.rfind('/'));
    }
  }
  return smallest;
}

}  // namespace

int usable_cores() {
  int cores = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
  const double quota = cgroup_quota();
  if (quota > 0.0) cores = std::min(cores, std::max(1, static_cast<int>(std::ceil(quota))));
  return cores;
}

#pragma once

// The cores this process may use: its CPU affinity, bounded by a CPU quota of its control
// group (a SLURM job given 4 CPUs gets 4).
int usable_cores();

// ISA-L's x86 kernels (its CRC-32 among them, which inflate runs on gzip streams too) can
// return with the upper halves of the vector registers in use. Until they are cleared, each
// SSE instruction of the code that follows pays for the merge with them: corvane-meta's
// analysis of a pair ran at about half its speed after each block's compression. Call this
// after ISA-L returns.
#pragma once

inline void clear_upper_vector_state() {
#if defined(__x86_64__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) __asm__ volatile("vzeroupper" ::: "memory");
#endif
}

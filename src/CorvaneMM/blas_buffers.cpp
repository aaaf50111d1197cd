// OpenBLAS's work buffers kept per thread.
//
// Every level-3 call of OpenBLAS (and the LAPACK routines on top of it) takes a work buffer
// from blas_memory_alloc and gives it back with blas_memory_free. In the builds that lock
// (Debian's pthread build, which the program links: see CMakeLists.txt), both take one
// mutex of the whole library, twice a call. The workers make small calls by the million,
// so with many threads that mutex is contended on nearly every call, and on a virtual
// machine a contended futex costs more than the call itself: the 3-tissue mixed-model run
// of bench/thread_table.sh spent nine tenths of its time in the kernel at 15 threads.
//
// These two definitions in the program take the library's place (its own calls go through
// its PLT): each thread keeps the few buffers it was given, and takes them again without
// the lock. A buffer comes from the library's allocator as before, the same size and
// alignment, and goes back to it when the thread ends, so the kernels see the same memory
// and give the same bits. The library's own shutdown runs after the main thread's
// thread-local destructors.
#include <dlfcn.h>

namespace {

using AllocFunction = void* (*)(int);
using FreeFunction = void (*)(void*);

struct LibraryAllocator {
  AllocFunction alloc = nullptr;
  FreeFunction free = nullptr;
};

const LibraryAllocator& library() {
  static const LibraryAllocator a{
      reinterpret_cast<AllocFunction>(dlsym(RTLD_NEXT, "blas_memory_alloc")),
      reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "blas_memory_free"))};
  return a;
}

// A call holds one buffer; a LAPACK routine may hold one while its BLAS calls take another.
constexpr int KEPT = 4;

struct ThreadBuffers {
  void* buffer[KEPT] = {};
  bool in_use[KEPT] = {};
  int count = 0;
  ~ThreadBuffers() {
    for (int i = 0; i < count; ++i) library().free(buffer[i]);
  }
};

thread_local ThreadBuffers kept;

}  // namespace

extern "C" void* blas_memory_alloc(int procpos) {
  ThreadBuffers& t = kept;
  for (int i = 0; i < t.count; ++i)
    if (!t.in_use[i]) {
      t.in_use[i] = true;
      return t.buffer[i];
    }
  void* b = library().alloc(procpos);
  if (b != nullptr && t.count < KEPT) {
    t.buffer[t.count] = b;
    t.in_use[t.count] = true;
    ++t.count;
  }
  return b;
}

extern "C" void blas_memory_free(void* area) {
  ThreadBuffers& t = kept;
  for (int i = 0; i < t.count; ++i)
    if (t.buffer[i] == area) {
      t.in_use[i] = false;
      return;
    }
  library().free(area);
}

// Referred to from main, so that the linker keeps this file in the program.
void keep_blas_buffers_per_thread() {}

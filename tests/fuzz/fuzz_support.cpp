// Guarded runs for the fuzz targets: see fuzz_support.h.
#include "fuzz_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Fixed arrays: the bookkeeping must not allocate, or libFuzzer's leak check would count it.
constexpr int kMaxOpen = 64;
FILE* g_files[kMaxOpen];
gzFile g_gz[kMaxOpen];
// True only while run_guarded_raw is calling its function; outside that, the wrappers pass paths
// through unchanged and record nothing.
bool g_tracking = false;

// RTLD_NEXT searches the libraries after this binary, so a wrapper gets the library's function
// instead of finding itself and recursing.
template <typename Fn>
Fn real(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (sym == nullptr) {
    std::fprintf(stderr, "fuzz support: no %s to wrap\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(sym);
}

// A null slot is a free one; the table holds just the handles still open, since the closing
// wrappers clear theirs.
template <typename T>
void remember(T* slots, T item) {
  for (int i = 0; i < kMaxOpen; ++i)
    if (slots[i] == nullptr) {
      slots[i] = item;
      return;
    }
  fuzz::wrong("more than 64 files open at once");
}

template <typename T>
void forget(T* slots, T item) {
  for (int i = 0; i < kMaxOpen; ++i)
    if (slots[i] == item) slots[i] = nullptr;
}

bool writes(const char* mode) { return mode != nullptr && mode[0] != 'r'; }

}  // namespace

// The wrappers replace the C library's and zlib's functions for the whole target binary.
extern "C" {

FILE* fopen(const char* path, const char* mode) {
  static auto real_fopen = real<FILE* (*)(const char*, const char*)>("fopen");
  // Only the path changes, so the caller still gets a working stream. Outside a guarded run the
  // path stands, which lets fuzz_plink write to its memory files.
  if (g_tracking && writes(mode)) path = "/dev/null";
  FILE* file = real_fopen(path, mode);
  if (g_tracking && file != nullptr) remember(g_files, file);
  return file;
}

int fclose(FILE* file) {
  static auto real_fclose = real<int (*)(FILE*)>("fclose");
  // Forgotten before the real close, because the pointer is invalid afterwards and its address may
  // be given to a later file. A handle that was never recorded matches no slot.
  forget(g_files, file);
  return real_fclose(file);
}

gzFile gzopen(const char* path, const char* mode) {
  static auto real_gzopen = real<gzFile (*)(const char*, const char*)>("gzopen");
  if (g_tracking && writes(mode)) path = "/dev/null";
  gzFile gz = real_gzopen(path, mode);
  if (g_tracking && gz != nullptr) remember(g_gz, gz);
  return gz;
}

gzFile gzdopen(int fd, const char* mode) {
  static auto real_gzdopen = real<gzFile (*)(int, const char*)>("gzdopen");
  // No redirection here: the descriptor is already open, so there is no path to replace.
  gzFile gz = real_gzdopen(fd, mode);
  if (g_tracking && gz != nullptr) remember(g_gz, gz);
  return gz;
}

int gzclose(gzFile gz) {
  static auto real_gzclose = real<int (*)(gzFile)>("gzclose");
  forget(g_gz, gz);
  return real_gzclose(gz);
}

}  // extern "C"

namespace fuzz {

void quiet_stdout() {
  static bool done = false;
  if (done) return;
  done = true;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

MemFile make_mem_file(const char* name) {
  MemFile file;
  file.fd = memfd_create(name, 0);
  if (file.fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  // The path works only while fd stays open. Opening it gives a new file offset, so each reader
  // starts at byte 0.
  file.path = "/proc/self/fd/" + std::to_string(file.fd);
  return file;
}

void fill_mem_file(MemFile& file, const void* data, size_t size) {
  // Emptied first, or a shorter input would keep the tail of the one before.
  if (ftruncate(file.fd, 0) != 0) std::abort();
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    // pwrite may write less than asked; the loop continues from done.
    ssize_t n = pwrite(file.fd, p + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

int run_guarded_raw(void (*fn)(void*), void* context) {
  int status = -1;
  g_tracking = true;
  try {
    fn(context);
  } catch (const CorvaneFatalEnd& end) {
    status = end.status;
  }
  g_tracking = false;
  // What the fatal path left open, the end of the process would have closed.
  for (int i = 0; i < kMaxOpen; ++i) {
    // This calls the wrapper above, which also clears the slot, so the next run starts with an
    // empty table.
    if (g_files[i] != nullptr) fclose(g_files[i]);
    if (g_gz[i] != nullptr) gzclose(g_gz[i]);
  }
  return status;
}

void wrong(const char* what) {
  std::fprintf(stderr, "WRONG RESULT: %s\n", what);
  std::abort();
}

}  // namespace fuzz

// The two routines whose messages reach the log, and the ways the process ends.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

LogFile g_logh;

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? size : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

namespace {

void write_log(const char* prefix, const std::string& message) {
  if (g_logh.fp == nullptr) return;
  if (std::fputs(prefix, g_logh.fp) < 0 || std::fputs(message.c_str(), g_logh.fp) < 0 ||
      std::fputc('\n', g_logh.fp) == EOF)
    g_logh.write_failed = 1;
}

}  // namespace

namespace {

// The formatted message with its prefix, to the log and then to stderr.
void emit_text(const char* prefix, const std::string& message) {
  write_log(prefix, message);
  // stderr is unbuffered: one write for the whole line.
  std::string line = prefix;
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void emit(const char* prefix, const char* format, va_list args) {
  emit_text(prefix, vformat(format, args));
}

}  // namespace

Status error_status(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Status failure{1, Channel::error, vformat(format, args)};
  va_end(args);
  return failure;
}

Status cannot_open_status(const char* path, int is_write) {
  return Status{255, Channel::out,
                std::string("Cannot open file ") + path + " for " +
                    (is_write == 1 ? "writing" : "reading") + "\n"};
}

Status stderr_status(int exit_status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Status failure{exit_status, Channel::err, vformat(format, args)};
  va_end(args);
  return failure;
}

void end_with(const Status& failure) {
  switch (failure.channel) {
    case Channel::out: std::fputs(failure.text.c_str(), stdout); break;
    case Channel::err: std::fputs(failure.text.c_str(), stderr); break;
    case Channel::log: emit_text("", failure.text); break;
    case Channel::log_only: write_log_text(failure.text + "\n", ""); break;
    case Channel::error: emit_text("ERROR: ", failure.text);
  }
  end_process(failure.exit_status);
}

void plexa_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit("ERROR: ", format, args);
  va_end(args);
  end_process(1);
}

void plexa_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit("", format, args);
  va_end(args);
}

void write_log_text(const std::string& log, const std::string& err) {
  if (!log.empty() && g_logh.fp != nullptr &&
      std::fwrite(log.data(), 1, log.size(), g_logh.fp) != log.size())
    g_logh.write_failed = 1;
  if (!err.empty()) std::fwrite(err.data(), 1, err.size(), stderr);
}

void open_log_file(const char* path) {
  g_logh = LogFile{};
  g_logh.path = path;
  g_logh.fp = std::fopen(path, "w");
  if (g_logh.fp == nullptr) exit_cannot_open(path, 1);
}


void exit_cannot_open(const char* path, int is_write) {
  // Goes to stdout only, as the users' scripts expect.
  end_with(cannot_open_status(path, is_write));
}

void finish_log() {
  if (g_logh.fp != nullptr) {
    if (std::fflush(g_logh.fp) != 0 || std::ferror(g_logh.fp)) g_logh.write_failed = 1;
    if (g_logh.write_failed) {
      std::fprintf(stderr, "ERROR: Cannot write to file %s\n", g_logh.path.c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "ERROR: Cannot write to standard output\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
}

namespace {

[[noreturn]] void out_of_memory() {
  emit_text("ERROR: ", "Out of memory: an allocation failed (fewer threads, fewer genes or SNPs "
                       "per run, or more memory may help)");
  end_process(1);
}

[[noreturn]] void uncaught() {
  std::string what = "an exception nothing caught";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      out_of_memory();
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
  }
  emit_text("ERROR: ", "Internal error: " + what);
  end_process(1);
}

}  // namespace

void install_fatal_handlers() {
  std::set_new_handler(out_of_memory);
  std::set_terminate(uncaught);
}

#ifdef CORVANE_FUZZING
// Fuzz targets run many inputs in one process, so there the fatal end unwinds to the
// target instead. tests/fuzz/fuzz_support.h defines the same type to catch it.
struct CorvaneFatalEnd {
  int status;
};
#endif

void end_process(int status) {
  std::fflush(stdout);
  if (g_logh.fp != nullptr) std::fflush(g_logh.fp);
#ifdef CORVANE_FUZZING
  throw CorvaneFatalEnd{status};
#endif
  // Every stream written so far reaches its file; then the process ends at once, also while
  // worker threads are computing (exit() would run destructors under their feet).
  std::fflush(nullptr);
  std::_Exit(status);
}

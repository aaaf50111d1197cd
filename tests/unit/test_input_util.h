// Small helpers shared by the input-reader tests: temporary files and literal regexes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "file_handle.h"
#include "messages.h"

namespace input_test {

// Taken at start-up, so that death-test children name the same files as their parent.
inline const int kTestPid = getpid();

inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "corvane_input_" + std::to_string(kTestPid) + "_" + name;
}

inline std::string write_file(const std::string& name, const std::string& content) {
  std::string path = temp_path(name);
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

inline std::string write_gz(const std::string& name, const std::string& content) {
  std::string path = temp_path(name);
  gzFile gz = gzopen(path.c_str(), "wb");
  gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
  gzclose(gz);
  return path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fatal messages go to the log as well, so death tests run with one open.
inline void open_test_log() { open_log_file(temp_path("death.log").c_str()); }

// A regex matching text literally (POSIX extended syntax of the death tests).
inline std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// A regex matching the whole of text and nothing else.
inline std::string exactly(const std::string& text) {
  std::string out = "^";
  out.append(literal(text));
  out.append("$");
  return out;
}

}  // namespace input_test

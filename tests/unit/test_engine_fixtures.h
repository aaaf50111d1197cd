// Reference data of the statistical engine's tests: files of "name value value ..." lines
// written by tools/reference/stats_reference.py ('#' lines are comments).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "literal.h"
#include "diagnostics.h"

// The tests call the numerics directly, outside any engine call: one scope for the test
// thread collects what they say, from its first use on.
inline Diagnostics& test_diagnostics() {
  thread_local Diagnostics collected;
  thread_local DiagnosticsScope scope(collected);
  return collected;
}

// The messages the numerics left since the last take, as (channel texts joined, fatal
// status); a fatal message is on standard error.
struct TakenMessages {
  std::string out, err;
  int fatal_status = 0;
};
inline TakenMessages take_messages() {
  Diagnostics& d = test_diagnostics();
  TakenMessages t;
  for (const Message& m : d.messages) (m.channel == Channel::out ? t.out : t.err) += m.text;
  t.fatal_status = d.fatal.exit_status;
  t.err += d.fatal.text;
  d = Diagnostics{};
  return t;
}

namespace stats_test {

using Fixture = std::map<std::string, std::vector<double>>;

inline std::string data_path(const std::string& name) {
  return std::string(CORVANE_TEST_DATA) + "/stats/" + name;
}

// Keyed lines: the first token names the vector that the remaining tokens form.
inline Fixture read_fixture(const std::string& name) {
  Fixture f;
  std::ifstream in(data_path(name));
  EXPECT_TRUE(in.good()) << "missing reference data " << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    std::vector<double>& v = f[key];
    std::string token;
    while (fields >> token) v.push_back(std::strtod(token.c_str(), nullptr));
  }
  return f;
}

// Rows of numbers, one row per non-comment line.
inline std::vector<std::vector<double>> read_table(const std::string& name) {
  std::vector<std::vector<double>> rows;
  std::ifstream in(data_path(name));
  EXPECT_TRUE(in.good()) << "missing reference data " << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<double> row;
    std::string token;
    while (fields >> token) row.push_back(std::strtod(token.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

inline std::string sci(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

inline double rel_diff(double a, double b) {
  if (a == b) return 0.0;
  return std::fabs(a - b) / std::fmax(std::fabs(a), std::fabs(b));
}

// Per-tissue design of intercepts, covariates and SNP columns, column-major N x S.
inline std::vector<double> design_matrix(const std::vector<int>& n,
                                         const std::vector<std::vector<double>>& covariates,
                                         const std::vector<double>& snp) {
  const int T = static_cast<int>(n.size());
  int N = 0;
  for (int v : n) N += v;
  const int blocks = static_cast<int>(covariates.size()) + 2;
  const int S = blocks * T;
  std::vector<double> X(static_cast<size_t>(N) * S, 0.0);
  int offset = 0;
  for (int k = 0; k < T; ++k) {
    for (int i = offset; i < offset + n[k]; ++i) {
      X[static_cast<size_t>(k) * N + i] = 1.0;
      for (size_t c = 0; c < covariates.size(); ++c)
        X[static_cast<size_t>((c + 1) * T + k) * N + i] = covariates[c][i];
      X[static_cast<size_t>(S - T + k) * N + i] = snp[i];
    }
    offset += n[k];
  }
  return X;
}

// Two tissues sharing 8 individuals, one covariate (N = 26, S = 6), with the SNP's
// projected decomposition and the projections eta = U'y.
struct RemlFixture {
  Fixture ref;
  std::vector<int> n;
  int N = 0, S = 0, T = 0, m = 0;
  std::vector<double> K, X, y, lambda, U, eta;
};

inline RemlFixture load_reml() {
  RemlFixture f;
  f.ref = read_fixture("reml_two_tissues.txt");
  for (double v : f.ref["n"]) f.n.push_back(static_cast<int>(v));
  f.T = static_cast<int>(f.n.size());
  for (int v : f.n) f.N += v;
  f.K = f.ref["K"];
  f.X = f.ref["X"];
  f.y = f.ref["y"];
  f.S = static_cast<int>(f.X.size()) / f.N;
  f.m = f.N - f.S;
  f.lambda.resize(f.m);
  f.U.resize(static_cast<size_t>(f.N) * f.m);
  EXPECT_EQ(eigen_R_wo_Z(f.N, f.S, f.K.data(), f.X.data(), f.lambda.data(), f.U.data()), 0);
  f.eta.assign(f.m, 0.0);
  for (int k = 0; k < f.m; ++k)
    for (int i = 0; i < f.N; ++i) f.eta[k] += f.U[static_cast<size_t>(k) * f.N + i] * f.y[i];
  return f;
}

}  // namespace stats_test

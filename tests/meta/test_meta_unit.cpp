// The parts of corvane-meta that the table's tests see only through rounded text: the
// tables of the null tail against its quadrature, the quick number text against the
// result files' formatter, the quick number reading against strtod, and the m-values of
// the quadrature (R = I) and of the Markov chain against exact enumeration; the quick
// reader's lines against the text written; the small eigensolver's shortcuts against the
// rotation formulas.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format.h"
#include "linalg.h"
#include "meta.h"
#include "meta_files.h"
#include "meta_format.h"
#include "null_tail.h"

namespace {

// The reference value goes second, since the difference is divided by it. The equality test comes
// first so that two zeros, for example two tails that have both underflowed, count as error 0 and
// not as 0/0. A NaN on either side gives NaN, which fails the EXPECT_LT checks.
double rel(double a, double b) { return a == b ? 0.0 : std::fabs(a - b) / std::fabs(b); }

TEST(NullTail, TablesAgreeWithTheQuadrature) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 40.0);
  for (int k : {2, 3, 4, 7, 15, 40}) {
    double worst = 0.0;
    std::vector<double> s;
    // Squaring a uniform draw from 0 to 40 spreads the points evenly in sqrt(s), so s reaches
    // almost 1600, where the tail has already left the range of doubles.
    for (int i = 0; i < 300; ++i) s.push_back(std::pow(u(rng), 2));
    for (double edge = 0.0; edge < 40.0; edge += 0.5) s.push_back(edge * edge);  // piece ends
    for (double x : s) {
      // The scaled log tail leaves out the factor exp(-s/2). Putting it back inside the exponent,
      // before the single exp, avoids multiplying a tiny number by a rounded one.
      const double direct = std::exp(meta::lrt_null_scaled_log_tail(k, x) - 0.5 * x);
      const double table = meta::lrt_null_tail(k, x);
      // exp of a logarithm near -800 is itself good to some 1e-13 only
      EXPECT_LT(rel(table, direct), 1e-12) << "k=" << k << " s=" << x;
      worst = std::max(worst, rel(table, direct));
    }
    RecordProperty("worst_k" + std::to_string(k), std::to_string(worst));
  }
}

TEST(NullTail, AgainstThirtyDigitQuadrature) {
  // mpmath, 30 digits, of the integral as defined (no scaling, no change of variable).
  struct Value {
    int k;
    double s, p;
  } values[] = {
      {2, 0.5, 0.51525540782444701179},       {2, 5.0, 0.029506237368711767654},
      {3, 0.001, 0.98023215275949486432},     {3, 10.0, 0.0020500090548439030338},
      {3, 100.0, 2.1601798819125936616e-23},  {3, 1380.0, 6.7287252594678734033e-302},
      {5, 30.0, 6.8435284944124814073e-8},    {9, 2.0, 0.21218909637759562164},
      {9, 300.0, 6.9516182945552226128e-67},  {20, 15.0, 0.00021476796346490088943},
      {20, 1200.0, 1.7986846523138443254e-262}, {50, 40.0, 7.1882263560974219862e-10},
  };
  for (const Value& v : values) EXPECT_LT(rel(meta::lrt_null_tail(v.k, v.s), v.p), 1e-10) << v.k << " " << v.s;
  EXPECT_EQ(meta::lrt_null_tail(3, 0.0), 1.0);
  EXPECT_EQ(meta::lrt_null_tail(3, -1.0), 1.0);
  EXPECT_TRUE(std::isnan(meta::lrt_null_tail(3, NAN)));
  // With one study the tail is the plain chi-square one with one degree of freedom, erfc(sqrt(s /
  // 2)). For s = 4 that is erfc(sqrt(2)), and the test wants the identical double.
  EXPECT_EQ(meta::lrt_null_tail(1, 4.0), std::erfc(std::sqrt(2.0)));
  // Down to where doubles end (p near 1e-316 at s = 1450), and nothing beyond.
  EXPECT_GT(meta::lrt_null_tail(3, 1450.0), 0.0);
  // 1e-310 lies below the smallest normal double, about 2.2e-308, so together with the check above
  // this demands a subnormal result. Code that flushes subnormals to zero would fail here.
  EXPECT_LT(meta::lrt_null_tail(3, 1450.0), 1e-310);
  EXPECT_EQ(meta::lrt_null_tail(30, 1700.0), 0.0);
  EXPECT_EQ(meta::lrt_null_tail(3, 2000.0), 0.0);
}

// The quick text (number_text.h, through which the result files and the table print)
// against the general algorithm, std::to_chars's %.*g.
TEST(NumberText, SameAsTheResultFiles) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> exponent(-330.0, 310.0);
  std::string a, b;
  long long differ = 0, n = 0;
  auto check = [&](double x, int p) {
    a.clear();
    b.clear();
    append_number(a, p, x);
    char general[900];
    const int q = p < 0 ? 6 : (p == 0 ? 1 : p);
    b.assign(general, std::to_chars(general, general + sizeof general, x,
                                    std::chars_format::general, q).ptr);
    ++n;
    if (a != b && differ++ < 10) ADD_FAILURE() << "p=" << p << " x=" << x << ": " << a << " vs " << b;
  };
  for (int i = 0; i < 400000; ++i) check(std::pow(10.0, exponent(rng)) * (rng() & 1 ? 1 : -1), 1 + static_cast<int>(rng() % 17));
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isnan(x)) check(x, 1 + static_cast<int>(rng() % 13));
  }
  // Halves at the rounding digit and their neighbours, powers of ten, special values.
  for (int p = 1; p <= 12; ++p)
    for (int e = -25; e <= 25; ++e)
      for (long long m = 1; m < 400; ++m) {
        const double x = (m + 0.5) * std::pow(10.0, e);
        check(x, p);
        check(std::nextafter(x, 0.0), p);
        check(std::nextafter(x, 1e300), p);
      }
  // Powers of ten and their neighbours (where the digit count and the exponent change), and
  // values just below them that round up to them.
  for (int p = 1; p <= 12; ++p)
    for (int e = -40; e <= 40; ++e) {
      double x = std::pow(10.0, e);
      for (int step = 0; step < 4; ++step) x = std::nextafter(x, 0.0);
      for (int step = 0; step < 9; ++step, x = std::nextafter(x, 1e300)) check(x, p);
      check(std::pow(10.0, e) * (1.0 - 0.5 * std::pow(10.0, -p)), p);
      check(std::pow(10.0, e) * (1.0 - 0.49 * std::pow(10.0, -p)), p);
      check(std::pow(10.0, e) * (1.0 - 0.51 * std::pow(10.0, -p)), p);
    }
  for (double x : {0.0, -0.0, 1.0, 1e22, 1e23, 9.9999995, 99999.95, 0.0001, 0.00001, 1e-300, 5e-324,
                   static_cast<double>(INFINITY), -static_cast<double>(INFINITY)})
    for (int p = -3; p <= 20; ++p) check(x, p);
  EXPECT_EQ(differ, 0) << "of " << n;
}

TEST(NumberReading, SameAsStrtod) {
  std::mt19937_64 rng(5);
  std::string why;
  char text[64];
  for (int i = 0; i < 300000; ++i) {
    // Decimal text of 1 to 19 digits, with or without a point and an exponent.
    const int digits = 1 + static_cast<int>(rng() % 19);
    std::string s = (rng() & 1) ? "-" : "";
    // The point is written before digit number point, so 0 gives text such as ".5". The values
    // digits and digits + 1 are never reached by the loop and give a number without a point: for 3
    // digits, 2 of the 5 possible draws.
    const int point = static_cast<int>(rng() % (digits + 2));
    for (int d = 0; d < digits; ++d) {
      if (d == point) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 == 0) {
      std::snprintf(text, sizeof text, "e%+d", static_cast<int>(rng() % 60) - 30);
      s += text;
    }
    std::string line = s;
    double value = 0.0;
    ASSERT_TRUE(meta::parse_sigmag_line(line, value, why)) << s << ": " << why;
    const double expect = std::strtod(s.c_str(), nullptr);
    // Comparing bytes is stricter than ==, which would accept 0.0 where strtod gives -0.0 for text
    // such as "-0".
    EXPECT_EQ(std::memcmp(&value, &expect, sizeof value), 0) << s;
  }
  // Strings of number characters: read when strtod reads them whole, refused otherwise.
  const char alphabet[] = "0123456789.-+eE";
  for (int i = 0; i < 300000; ++i) {
    std::string s;
    const int length = 1 + static_cast<int>(rng() % 8);
    for (int c = 0; c < length; ++c) s += alphabet[rng() % (sizeof alphabet - 1)];
    char* end = nullptr;
    const double expect = std::strtod(s.c_str(), &end);
    // Two conditions are needed: something was converted, and nothing is left over. "1e" stops at
    // the e and "+-" converts nothing, so both must be refused, while "9e99999" is read whole as
    // infinity and must be accepted with that same value.
    const bool whole = end != s.c_str() && *end == '\0';
    std::string line = s;
    double value = 0.0;
    ASSERT_EQ(meta::parse_sigmag_line(line, value, why), whole) << s;
    if (whole) {
      EXPECT_EQ(std::memcmp(&value, &expect, sizeof value), 0) << s;
    }
  }
}

// Sigma^-1 and Sigma^-1 beta of a seeded pair.
struct Pair {
  int k;
  // The matrix sinv is k x k, stored by columns. var is the diagonal of Sigma, which is all that
  // the independent method needs besides beta, and y is the product sinv * beta.
  std::vector<double> beta, var, sinv, y;
};

// A negative rho asks for a diagonal Sigma, and a rho from 0 to 1 for a correlated one. The
// effects follow the pattern chosen by kind. Every call advances rng, so adding, removing or
// reordering calls changes the data of all later pairs in the same test.
Pair make_pair(int k, double rho, int kind, std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.08, 0.33);
  Pair p{k, std::vector<double>(k), std::vector<double>(k), std::vector<double>(k * k), std::vector<double>(k)};
  std::vector<double> se(k), a(k * (k + 2)), c(k * k), s(k * k), l(k * k), w(2 * k * k);
  for (double& x : a) x = normal(rng);
  for (int i = 0; i < k; ++i) se[i] = uniform(rng);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      double sum = 0.0;
      // c is the product of a random k x (k + 2) matrix with its own transpose, hence symmetric
      // and without negative eigenvalues.
      for (int m = 0; m < k + 2; ++m) sum += a[i * (k + 2) + m] * a[j * (k + 2) + m];
      c[i + j * k] = sum;
    }
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      // The off-diagonal entries mix a common correlation rho with the random one, then shrink by
      // 0.9. For rho = 0.3 and a random correlation of 0.5 this gives 0.9 * (0.3 + 0.35) = 0.585.
      // Shrinking against a diagonal of 1 keeps the eigenvalues at 0.1 or more, so the Cholesky
      // step below has a well-conditioned matrix.
      const double r = i == j ? 1.0 : 0.9 * (rho + (1 - rho) * c[i + j * k] / std::sqrt(c[i + i * k] * c[j + j * k]));
      s[i + j * k] = rho < 0.0 ? (i == j ? se[i] * se[i] : 0.0) : se[i] * se[j] * r;
    }
  for (int i = 0; i < k; ++i) {
    // 0 no effect, 1 a shared one, 2 opposite signs in two halves, 3 a third of the tissues
    const double mu = kind == 1 ? 0.25 : kind == 2 ? (i < k / 2 ? 0.5 : -0.5) : kind == 3 ? (i % 3 == 0 ? 0.7 : 0.0) : 0.0;
    p.beta[i] = mu + se[i] * normal(rng);
    p.var[i] = s[i + i * k];
  }
  EXPECT_TRUE(meta::cholesky_checked(k, s.data(), l.data()));
  meta::inverse_from_cholesky(k, l.data(), p.sinv.data(), w.data());
  for (int i = 0; i < k; ++i) {
    double sum = 0.0;
    for (int j = 0; j < k; ++j) sum += p.sinv[i + j * k] * p.beta[j];
    p.y[i] = sum;
  }
  return p;
}

// The label of an effect line is read 8 bytes at a time: labels of 3 to 46 bytes, ending
// in each delimiter (runs of them, at the line's start too), holding bytes that do not
// separate (control bytes, bytes of 0x80 and above) at either end.
TEST(EffectLine, LabelAsTheDelimitersSplitIt) {
  const std::string delimiters[] = {" ", "\t", "\r", " \t ", "\t\t"};
  const std::string inside[] = {"", "\x01", "\x7f", "\xc3\xa9", "\x1f", "!"};
  std::string why;
  int cases = 0;
  for (int before = 0; before <= 20; ++before)
    for (int after = 0; after <= 20; after += 1 + after / 4)
      for (const std::string& d : delimiters)
        for (const std::string& odd : inside)
          for (int lead = 0; lead < 2; ++lead) {
            const std::string label = "s" + odd + std::string(static_cast<size_t>(before), 'n') + ":" +
                                      std::string(static_cast<size_t>(after), 'g') + odd + "g";
            const std::string line = (lead ? d : "") + label + d + "0.25" + d + "0.5";
            std::string text = line;
            std::string_view snp, gene;
            double beta = 0.0, sigma = 0.0;
            ASSERT_TRUE(meta::parse_effect_line(text.data(), text.data() + text.size(), 1, snp, gene, &beta, &sigma, why))
                << why;
            const size_t colon = label.rfind(':');
            EXPECT_EQ(std::string(snp), label.substr(0, colon));
            EXPECT_EQ(std::string(gene), label.substr(colon + 1));
            EXPECT_EQ(beta, 0.25);
            EXPECT_EQ(sigma, 0.5);
            ++cases;
          }
  RecordProperty("cases", std::to_string(cases));
}

// Cyclic Jacobi as the formulas read: every test of an off-diagonal element with its
// square root, every rotation with both. jacobi_small decides and rotates without them
// where that gives the same bits; its eigenvalues and rotated vectors must be these.
void jacobi_formulas(int k, double* a, double* lambda, double* x) {
  for (int sweep = 0; sweep < 60; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < k - 1; ++p)
      for (int q = p + 1; q < k; ++q) {
        const double apq = a[p + q * k], app = a[p + p * k], aqq = a[q + q * k];
        if (std::fabs(apq) <= 1e-16 * std::sqrt(std::fabs(app * aqq)) || apq == 0.0) {
          a[p + q * k] = a[q + p * k] = 0.0;
          continue;
        }
        rotated = true;
        const double theta = (aqq - app) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        a[p + p * k] = app - t * apq;
        a[q + q * k] = aqq + t * apq;
        a[p + q * k] = a[q + p * k] = 0.0;
        for (int r = 0; r < k; ++r) {
          if (r == p || r == q) continue;
          const double arp = a[r + p * k], arq = a[r + q * k];
          a[r + p * k] = a[p + r * k] = c * arp - s * arq;
          a[r + q * k] = a[q + r * k] = s * arp + c * arq;
        }
        const double xp = x[p], xq = x[q];
        x[p] = c * xp - s * xq;
        x[q] = s * xp + c * xq;
      }
    if (!rotated) break;
  }
  for (int i = 0; i < k; ++i) lambda[i] = a[i + i * k];
}

TEST(Eigen, SmallSolverSameBitsAsTheFormulas) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    return std::memcmp(x.data(), y.data(), sizeof(double) * x.size()) == 0;
  };
  int cases = 0;
  auto check = [&](int k, const std::vector<double>& m, const char* what) {
    std::vector<double> a0 = m, a1 = m, a2 = m, l0(k), l1(k), l2(k), x0(k), x1(k), x2(k);
    for (int i = 0; i < k; ++i) x0[i] = x1[i] = x2[i] = 1.0 + 0.1 * i;
    jacobi_formulas(k, a0.data(), l0.data(), x0.data());
    double* xs1[1] = {x1.data()};
    meta::jacobi_small<0>(k, a1.data(), l1.data(), xs1, 1);
    EXPECT_TRUE(same(l0, l1) && same(x0, x1)) << what << ", k = " << k;
    if (k == 3) {
      double* xs2[1] = {x2.data()};
      meta::jacobi_small<3>(k, a2.data(), l2.data(), xs2, 1);
      EXPECT_TRUE(same(l0, l2) && same(x0, x2)) << what << ", k = 3 fixed";
    }
    ++cases;
  };
  // Nearly diagonal covariance matrices as the mixed model gives them (correlations of
  // 1e-5 and less leave rotations with |theta| beyond 2^27 after the first sweep), at
  // scales where the squares of the elements underflow or overflow.
  for (int k : {2, 3, 5, 9})
    for (double off : {0.5, 1e-3, 1e-5, 1e-8, 1e-10, 1e-12, 1e-15, 1e-16, 1e-17, 1e-20, 1e-100})
      for (double scale : {1.0, 1e-150, 1e-290, 1e150, 1e290})
        for (int rep = 0; rep < 4; ++rep) {
          std::vector<double> sd(k), m(static_cast<size_t>(k) * k);
          for (int i = 0; i < k; ++i) sd[i] = rep == 0 ? 1.0 : 1.0 + 0.3 * u(rng);
          for (int j = 0; j < k; ++j)
            for (int i = 0; i <= j; ++i) {
              const double rho = i == j ? 1.0 : off * u(rng);
              m[i + j * k] = m[j + i * k] = sd[i] * sd[j] * rho * scale;
            }
          check(k, m, "nearly diagonal");
        }
  // 2 x 2 matrices whose theta = (a22 - a11) / (2 a12) lies at 2^27 and its neighbours,
  // and whose off-diagonal element lies at the bound 1e-16 sqrt(a11 a22) and beside it.
  for (double theta : {0x1p27, std::nextafter(0x1p27, 0.0), std::nextafter(0x1p27, 1e300), 0x1.8p27,
                       0x1p26, -0x1p27, 0x1p500, 0x1p501, 1e-3})
    for (double a12 : {1e-9, 3e-12, -7e-10}) {
      const double a22 = 1.0 + 2.0 * theta * a12;
      if (!(a22 > 0.0)) continue;
      check(2, {1.0, a12, a12, a22}, "theta near 2^27");
    }
  for (double f : {1.0, 1.0 + 1e-15, 1.0 - 1e-15, 1.0 + 1e-7, 1.0 - 1e-7, 0.5, 2.0})
    for (double a22 : {1.0, 3.7, 1e-5})
      check(2, {1.0, f * 1e-16 * std::sqrt(a22), f * 1e-16 * std::sqrt(a22), a22}, "at the bound");
  RecordProperty("cases", std::to_string(cases));
}

TEST(MValues, IndependentQuadratureIsExact) {
  std::mt19937_64 rng(23);
  std::vector<double> exact(14), quad(14), work(meta::mvalue_work_size(14));
  meta::Scratch scratch;
  double worst = 0.0;
  for (int k : {4, 10, 14})
    for (int kind = 0; kind < 4; ++kind)
      for (int rep = 0; rep < 3; ++rep) {
        // The value -1 makes Sigma diagonal, the one case in which the independent quadrature and
        // the exact method describe the same model.
        Pair p = make_pair(k, -1.0, kind, rng);
        for (double prior : {0.4, 0.05, 2.0}) {
          meta::mvalues_exact(k, p.sinv.data(), p.y.data(), prior, exact.data(), work.data());
          meta::mvalues_independent(k, p.beta.data(), p.var.data(), prior, quad.data(), scratch);
          for (int t = 0; t < k; ++t) {
            EXPECT_LT(rel(quad[t], exact[t]), 1e-9) << "k=" << k << " kind " << kind << " tissue " << t;
            worst = std::max(worst, rel(quad[t], exact[t]));
          }
        }
      }
  RecordProperty("worst_relative", std::to_string(worst));
}

TEST(MValues, ChainWithinOneHundredthOfExactAt14) {
  std::mt19937_64 rng(29);
  const int k = 14;
  std::vector<double> exact(k), chain(k), work(meta::mvalue_work_size(k));
  meta::Scratch scratch;
  meta::ChainSettings settings;
  double worst = 0.0;
  int n = 0;
  for (double rho : {0.0, 0.3, 0.7})
    for (int kind = 0; kind < 4; ++kind)
      for (int rep = 0; rep < 3; ++rep) {
        Pair p = make_pair(k, rho, kind, rng);
        meta::mvalues_exact(k, p.sinv.data(), p.y.data(), 0.4, exact.data(), work.data());
        // Every problem gets its own fixed seed, from 1000 up, so a failure repeats exactly on the
        // next run. The chain is a random estimate, which is why the error below is absolute and
        // the bound as wide as 0.01.
        meta::mvalues_chain(k, p.sinv.data(), p.y.data(), p.beta.data(), 0.4, settings, 1000 + n++,
                            chain.data(), scratch);
        for (int t = 0; t < k; ++t) {
          EXPECT_LT(std::fabs(chain[t] - exact[t]), 0.01) << "rho " << rho << " kind " << kind << " tissue " << t;
          worst = std::max(worst, std::fabs(chain[t] - exact[t]));
        }
      }
  RecordProperty("worst_absolute", std::to_string(worst));
}

TEST(MValues, ChainSeedFromLabel) {
  // The seed depends on the label only, and the chain's result on its seed only.
  EXPECT_EQ(meta::label_seed("rs1", "g1"), meta::label_seed("rs1", "g1"));
  EXPECT_NE(meta::label_seed("rs1", "g1"), meta::label_seed("rs1", "g2"));
  std::mt19937_64 rng(31);
  Pair p = make_pair(16, 0.4, 0, rng);
  std::vector<double> a(16), b(16);
  meta::Scratch s1, s2;
  meta::mvalues_chain(16, p.sinv.data(), p.y.data(), p.beta.data(), 0.4, {}, 77, a.data(), s1);
  // This run with another seed leaves its state in s2 and its result in b. The next run overwrites
  // b using that same scratch, and must still equal the run on the fresh s1 bit for bit, so
  // leftovers in a scratch may not influence a result.
  meta::mvalues_chain(16, p.sinv.data(), p.y.data(), p.beta.data(), 0.4, {}, 5, b.data(), s2);
  meta::mvalues_chain(16, p.sinv.data(), p.y.data(), p.beta.data(), 0.4, {}, 77, b.data(), s2);
  EXPECT_EQ(a, b);
}

}  // namespace

namespace {

// Writes text as one gzip member (level 6) to path.
void write_gzip(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb6");
  ASSERT_NE(f, nullptr);
  if (!text.empty()) {
    ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  }
  ASSERT_EQ(gzclose(f), Z_OK);
}

// The lines GzipLines takes from path, n at a time; failed when it gave up.
std::vector<std::string> quick_lines(const std::string& path, int n, bool& failed) {
  meta::GzipLines lines;
  std::vector<std::string> out;
  failed = !lines.open(path);
  if (failed) return out;
  for (;;) {
    std::string text;
    std::vector<size_t> ends;
    const int got = lines.take(n, text, ends);
    size_t from = 0;
    for (int i = 0; i < got; ++i) {
      EXPECT_EQ(text[ends[i] - 1], '\n');
      out.push_back(text.substr(from, ends[i] - 1 - from));
      from = ends[i];
    }
    if (lines.failed) {
      failed = true;
      return out;
    }
    if (got < n) return out;
  }
}

}  // namespace

TEST(QuickReader, SameLinesAsWritten) {
  const std::string path = testing::TempDir() + "quick_reader_" + std::to_string(getpid()) + ".gz";
  std::mt19937_64 rng(3);
  // Short and long lines (one of 5 MB, beyond the first buffer), empty ones, with and without
  // a last line break, an empty file.
  for (int variant = 0; variant < 4; ++variant) {
    std::vector<std::string> want;
    std::string text;
    const int count = variant == 3 ? 0 : 20000;
    for (int i = 0; i < count; ++i) {
      size_t length = rng() % 120;
      if (i == 7000 && variant == 1) length = 5u << 20;
      if (i % 997 == 0) length = 0;
      std::string line(length, 'a');
      for (char& c : line) c = static_cast<char>('0' + rng() % 40);  // digits to 'W', no break
      want.push_back(line);
      text += line;
      if (i + 1 < count || variant != 2) text += '\n';
    }
    write_gzip(path, text);
    for (int n : {1, 7, 256}) {
      bool failed = false;
      EXPECT_EQ(quick_lines(path, n, failed), want) << "variant " << variant << ", " << n << " at a time";
      EXPECT_FALSE(failed);
    }
  }
  // Cut short, and a NUL byte: the reader gives up (zlib's reader reports them).
  std::string text;
  for (int i = 0; i < 50000; ++i) text += std::to_string(rng()) + " 0.5 0.25\n";
  write_gzip(path, text);
  std::string whole;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) whole.append(buffer, got);
    std::fclose(f);
  }
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(whole.data(), 1, whole.size() / 2, f);
    std::fclose(f);
  }
  bool failed = false;
  quick_lines(path, 256, failed);
  EXPECT_TRUE(failed) << "cut short";
  text[text.size() / 3] = '\0';
  write_gzip(path, text);
  quick_lines(path, 256, failed);
  EXPECT_TRUE(failed) << "NUL byte";
  std::remove(path.c_str());
}

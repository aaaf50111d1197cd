// The body of the gene loop: fits of one SNP-gene pair and their result lines.
#include "pair_analysis.h"

#include <algorithm>
#include <string>


// The vectors in w are resized here, so the caller need not size them, and their contents last
// only until the next pair. y stays raw: the mixed-model step normalises its own copy.
void runPairAnalysis(const PairInputs& in, ResultFiles& files, PairScratch& w, const char* snp_id,
                     const char* gene_id, const double* y) {
  const TissueLayout& L = *in.layout;
  const RunSettings& s = *in.settings;
  const int T = L.T;
  w.beta.resize(T);
  w.se.resize(T);
  w.p.resize(T);

  std::string label = std::string(snp_id) + ":" + gene_id;

  // Tissue-by-tissue fit on the raw expression values.
  fitSeparateOLS(*in.separate, y, w.beta.data(), w.se.data(), w.p.data());
  write_label(files.tbt, label.c_str());
  write_value_list(files.tbt, s.n_digits, w.p.data(), T);
  // With tbtonly set, the pair adds nothing to the beta, sigmag or corr files.
  if (s.tbtonly) return;

  w.sigma.resize(T);
  w.R.assign(static_cast<size_t>(T) * T, 0.0);
  double share = 0.0;
  // Replaces the least-squares slopes in w.beta. Unless a tissue's p-value is almost 1, its
  // w.sigma is rescaled so that beta / sigma is the z-score with the t test's p-value.
  standardizeMixedModelEffects(L.N, in.S, T, L.n.data(), y, in.X, in.xi, in.W, in.lambda, in.U,
                               s.new_random_effects, s.heuristic, REML_LOG_DELTA_LOWER,
                               REML_LOG_DELTA_UPPER, REML_GRID_INTERVALS, w.beta.data(),
                               w.sigma.data(), w.R.data(), &share, in.separate, in.combined);
  write_label(files.beta, label.c_str());
  write_effect_pairs(files.beta, s.n_digits, w.beta.data(), w.sigma.data(), T);
  if (s.new_random_effects == 1) {
    if (s.heuristic) write_share_line(files.sigmag, s.n_digits, share);
    write_correlation_line(files.corr, s.n_digits, w.R.data(), T);
  }
}

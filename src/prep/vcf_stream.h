// Streaming VCF/BCF input through htslib: whole file or one indexed region.
#pragma once

#include <cstdlib>

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include "prep.h"

namespace prep {

struct HtsFileCloser {
  void operator()(htsFile* f) const { hts_close(f); }
};
struct HdrDeleter {
  void operator()(bcf_hdr_t* h) const { bcf_hdr_destroy(h); }
};
struct RecDeleter {
  void operator()(bcf1_t* r) const { bcf_destroy(r); }
};
struct IdxDeleter {
  void operator()(hts_idx_t* i) const { hts_idx_destroy(i); }
};
struct TbxDeleter {
  void operator()(tbx_t* t) const { tbx_destroy(t); }
};
struct ItrDeleter {
  void operator()(hts_itr_t* i) const { hts_itr_destroy(i); }
};
// A buffer that htslib grows with realloc, so it is released with free.
template <class V>
struct HtsBuffer {
  V* p = nullptr;
  int n = 0;
  HtsBuffer() = default;
  HtsBuffer(const HtsBuffer&) = delete;
  HtsBuffer& operator=(const HtsBuffer&) = delete;
  ~HtsBuffer() { std::free(p); }
};

struct KString {
  kstring_t s = KS_INITIALIZE;
  KString() = default;
  KString(const KString&) = delete;
  KString& operator=(const KString&) = delete;
  ~KString() { ks_free(&s); }
};

struct VcfReader {
  std::string path;
  std::unique_ptr<htsFile, HtsFileCloser> fp;
  std::unique_ptr<bcf_hdr_t, HdrDeleter> hdr;
  bool is_bcf = false;
  bool subset = false;  // the header keeps only some samples
  // Region query, when asked for.
  bool use_region = false;
  bool region_empty = false;  // contig has no indexed record
  std::string region_contig;
  int64_t region_from = 0, region_to = 0;  // 1-based, inclusive
  std::unique_ptr<hts_idx_t, IdxDeleter> idx;
  std::unique_ptr<tbx_t, TbxDeleter> tbx;
  std::unique_ptr<hts_itr_t, ItrDeleter> itr;
  KString line;
};

void open_vcf(VcfReader& r, const std::string& path);
std::vector<std::string> vcf_sample_ids(const VcfReader& r);
// Restricts parsing to the given individuals (all must be in the header).
void keep_vcf_samples(VcfReader& r, const std::vector<std::string>& names);
// Parses chr, chr:from or chr:from-to (commas allowed in numbers) and sets up the query.
void set_vcf_region(VcfReader& r, const std::string& region);
// Next record (within the region, if one is set); false at the end. Read errors throw.
bool next_vcf_record(VcfReader& r, bcf1_t* rec);

// Streams every record, writes the kept SNP lines to geno and feeds the GRM when given.
void convert_snps(VcfReader& r, const Options& opt, const Layout& layout, const Individuals& ind,
                  OutFile& geno, OutFile& snps, GrmAccumulator* grm, SnpCounts& counts);

}  // namespace prep

// Chromosome fields of the genotype and expression files.
#pragma once

#include <string_view>

// Reads a chromosome field as corvane-prep writes it: 1-22, X = 23, Y = 24, M or MT = 25,
// each with or without a "chr" prefix (any case), so that files written with chr22 or X
// pair with prep's output under --cisonly. Any other plain integer (optional sign) reads
// as itself, as before. Returns false for every other text (chrUn, chr23, 1e3, a value
// beyond the int range), which the callers refuse: read as 0, such fields would all land
// on one chromosome and pair SNPs and genes of different chromosomes.
bool read_chromosome(std::string_view field, int& code);

// The end of the message that refuses such a field: "the chromosome 'V' is " + this.
constexpr const char* CHROMOSOME_NAMES_READ =
    "none of 1-22, X, Y, M, MT (with or without chr) nor an integer";

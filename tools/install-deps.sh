#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need (Debian 12).
# Run as root; otherwise it prints the apt-get line to run.
set -euo pipefail
packages=(build-essential cmake pkg-config zlib1g-dev libisal-dev libopenblas-dev libopenblas0-pthread libgtest-dev
          libbenchmark-dev libhts-dev tabix bcftools clang libclang-rt-14-dev time
          gemma python3 python3-numpy procps
          plink1.9
          python3-matplotlib
          python3-scipy
          python3-mpmath
          chromium
          default-jdk-headless
          snakemake slurm-wlm munge)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "all build dependencies are installed"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:"
  echo "  apt-get update && apt-get install -y ${missing[*]}"
  exit 1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"

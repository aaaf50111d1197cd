# Runs a Python test of corvane-meta in a fresh directory, removed afterwards:
#   bash run_python.sh TEST.py CORVANE_META
# on the interpreter the report uses (CORVANE_PYTHON, else Debian's python3, for which
# numpy, scipy and mpmath are installed), with BLAS held to one thread.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "${CORVANE_PYTHON:-}" ]; then python=$CORVANE_PYTHON
elif [ -x /usr/bin/python3 ]; then python=/usr/bin/python3
else python=python3; fi
OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "$python" "$1" "$(readlink -f "$2")" "$work"

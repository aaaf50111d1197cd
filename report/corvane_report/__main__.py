"""Entry point: `python3 -m corvane_report`, or this file run by the corvane-report launcher."""

import os
import sys

if not __package__:
    # Run as a file: the folder holding the package is what must be importable (not the
    # caller's folder, which Python would otherwise put first).
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from corvane_report.cli import main  # noqa: E402

sys.exit(main())

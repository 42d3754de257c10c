"""Runs the pytest suite; exit 77 (skipped) when pytest or PyVISA is missing."""
import sys

try:
    import pytest
    import pyvisa  # noqa: F401
except ImportError as e:
    print(f"python tests skipped: {e}")
    sys.exit(77)

sys.exit(pytest.main(sys.argv[1:]))

"""The README's install in a virtual environment, offline, as a user runs it on Debian 12."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def venv():
    if subprocess.run([sys.executable, "-c", "import ensurepip"], capture_output=True).returncode:
        pytest.skip("python3-venv is not installed")
    d = tempfile.mkdtemp(prefix="gpcard-venv.")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", d], check=True, timeout=120)
    # The source tree is copied: pip builds in place and must not write into it.
    src = os.path.join(d, "src")
    shutil.copytree(PYTHON_DIR, src, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    out = subprocess.run([os.path.join(d, "bin", "python"), "-m", "pip", "install", "--no-build-isolation",
                          "--no-index", src], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    yield Path(d)
    shutil.rmtree(d, ignore_errors=True)


def run_in(venv, code, **env):
    environ = {k: v for k, v in os.environ.items() if k not in ("GPCARD_LIBRARY", "PYTHONPATH")}
    return subprocess.run([str(venv / "bin" / "python"), "-c", code], capture_output=True, text=True,
                          cwd=str(venv), env=dict(environ, **env), timeout=60)


def test_the_venv_install_reaches_the_card_with_the_library_named(sim, venv):
    code = "import gpcard, pyvisa; print(gpcard.__file__); print(pyvisa.ResourceManager('@gpcard').list_resources())"
    out = run_in(venv, code, GPCARD_LIBRARY=os.environ["GPCARD_LIBRARY"])
    assert out.returncode == 0, out.stderr
    assert str(venv) in out.stdout and "GPIB0::22::INSTR" in out.stdout


def test_without_the_library_the_error_says_where_it_looked_and_what_to_set(venv):
    out = run_in(venv, "import gpcard; gpcard.library()")
    assert out.returncode != 0
    assert "the Python's prefix" in out.stderr and f"{sys.base_prefix}/lib" in out.stderr
    assert "set GPCARD_LIBRARY to the library's path" in out.stderr

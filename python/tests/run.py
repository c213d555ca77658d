#!/usr/bin/python3
"""Runs kavex_gym's tests as a user would meet the package: installs it into
a fresh virtual environment (python3 -m venv --system-site-packages, pip
install --no-build-isolation) and runs the tests with that environment's
Python from a folder outside the repository.

    /usr/bin/python3 python/tests/run.py <work dir> [unittest arguments]

KAVEX_BINARY names the program the tests start.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)


def main():
    work = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="kavex-gym-test-"))
    venv = os.path.join(work, "venv")
    shutil.rmtree(venv, ignore_errors=True)
    os.makedirs(work, exist_ok=True)
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
    python = os.path.join(venv, "bin", "python")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index", PACKAGE],
                   check=True)
    outside = tempfile.mkdtemp(prefix="kavex-gym-run-")
    try:
        env = dict(os.environ, KAVEX_TEST_VENV=venv, PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONPATH", None)
        args = sys.argv[2:] or ["discover", "-v", "-s", HERE, "-t", HERE]
        return subprocess.run([python, "-m", "unittest", *args], cwd=outside, env=env).returncode
    finally:
        shutil.rmtree(outside, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""pip installs the package from the source tree, without any package index, into a
virtual environment that sees Debian's packages (setuptools, pybind11)."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(os.environ.get("ECHOROUND_SOURCE_DIR", pathlib.Path(__file__).parents[2]))


def test_pip_install_from_the_source_tree_reaches_no_index(tmp_path):
    for module in ("pip", "venv", "setuptools", "wheel"):
        if subprocess.run([sys.executable, "-c", f"import {module}"]).returncode != 0:
            pytest.skip(f"{sys.executable} has no {module}")
    # A copy of the tree: the build writes into the folder it installs from.
    tree = tmp_path / "tree"
    shutil.copytree(SOURCE, tree, ignore=shutil.ignore_patterns("build*", ".git", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    env["PIP_NO_INDEX"] = "1"
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = "4"
    r = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                        "--no-cache-dir", str(tree / "python")],
                       env=env, capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stdout + r.stderr
    check = ("import echoround, json, pathlib; p = pathlib.Path(echoround.__file__).parent; "
             "print(json.dumps([echoround.__version__, str(p), sorted(f.name for f in p.iterdir() "
             "if f.name != '__pycache__')]))")
    r = subprocess.run([python, "-c", check], env=env, cwd=tmp_path, capture_output=True,
                       text=True, check=True)
    version, folder, files = json.loads(r.stdout)
    assert pathlib.Path(folder).is_relative_to(venv)
    modules = [f for f in files if f.startswith("_echoround.") and f.endswith(".so")]
    assert len(modules) == 1
    assert files == sorted(["__init__.py", "__init__.pyi", "py.typed"] + modules)
    import echoround
    assert version == echoround.__version__

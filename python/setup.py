"""Builds the package echoround: the extension module through the project's CMake (the
folder above this one), for the Python that runs this script."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
VERSION = re.search(r"project\(echoround VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    """Configures the library and the binding alone, builds the module, copies it in."""

    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={sys.executable}", "-DECHOROUND_BUILD_PYTHON=ON",
                     "-DECHOROUND_BUILD_TESTS=OFF", "-DECHOROUND_BUILD_BENCH=OFF",
                     "-DECHOROUND_BUILD_EXPORTER=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.check_call(["cmake", "--build", str(build), "--target", "echoround_python",
                               "-j", jobs])
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build / "python" / "echoround" / target.name, target)


setup(
    name="echoround",
    version=VERSION,
    description="Ping many IPv4 and IPv6 hosts in cycles, with kernel-stamped round trips",
    packages=["echoround"],
    package_data={"echoround": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("echoround._echoround", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)

"""Builds kavex_gym with the protocol's Python modules generated from proto/.

The generation runs when the package is built (build_py): with `protoc` and
`grpc_python_plugin` (Debian's protobuf-compiler and protobuf-compiler-grpc;
KAVEX_PROTOC and KAVEX_GRPC_PYTHON_PLUGIN name others), or with grpc_tools
when it is installed. The proto files are those of the repository
(../proto), or of KAVEX_PROTO_DIR. The modules' imports of one another are
made relative, so they live inside the package.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
PROTOS = ["physics", "server", "broadcast", "remote", "rl_assistant", "health"]


def proto_dir():
    path = os.environ.get("KAVEX_PROTO_DIR") or os.path.join(HERE, "..", "proto")
    path = os.path.abspath(path)
    if not os.path.exists(os.path.join(path, "rl_assistant.proto")):
        sys.exit("kavex_gym: the proto files were not found in %s (set KAVEX_PROTO_DIR)" % path)
    return path


def generate(out):
    source = proto_dir()
    files = [os.path.join(source, name + ".proto") for name in PROTOS]
    protoc = os.environ.get("KAVEX_PROTOC") or shutil.which("protoc")
    plugin = os.environ.get("KAVEX_GRPC_PYTHON_PLUGIN") or shutil.which("grpc_python_plugin")
    if protoc and plugin:
        command = [protoc, "--proto_path=" + source, "--python_out=" + out, "--grpc_out=" + out,
                   "--plugin=protoc-gen-grpc=" + plugin, *files]
    else:
        try:
            import grpc_tools  # noqa: F401
        except ImportError:
            sys.exit("kavex_gym: protoc and grpc_python_plugin (Debian: protobuf-compiler, protobuf-compiler-grpc) "
                     "or grpc_tools are needed to build the package")
        command = [sys.executable, "-m", "grpc_tools.protoc", "--proto_path=" + source, "--python_out=" + out,
                   "--grpc_python_out=" + out, *files]
    subprocess.run(command, check=True)
    for path in glob.glob(os.path.join(out, "*_pb2*.py")):
        with open(path) as f:
            text = f.read()
        text = re.sub(r"^import (\w+_pb2) as ", r"from . import \1 as ", text, flags=re.M)
        with open(path, "w") as f:
            f.write(text)


class BuildWithStubs(build_py):
    def run(self):
        super().run()
        out = os.path.join(self.build_lib, "kavex_gym", "_proto")
        os.makedirs(out, exist_ok=True)
        generate(out)


setup(cmdclass={"build_py": BuildWithStubs})

"""Finds the Python stubs that the build generates from proto/.

The build writes them to <build dir>/python/stubs (protoc with the grpc
Python plugin). KAVEX_STUBS_DIR names another place.
"""
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_REPO = os.path.dirname(os.path.dirname(_HERE))


def _candidates():
    if os.environ.get("KAVEX_STUBS_DIR"):
        yield os.environ["KAVEX_STUBS_DIR"]
    yield os.path.join(_REPO, "build", "python", "stubs")


for _path in _candidates():
    if os.path.exists(os.path.join(_path, "rl_assistant_pb2.py")):
        if _path not in sys.path:
            sys.path.insert(0, _path)
        break
else:
    raise ImportError(
        "kavex_gym: the generated stubs were not found; build the tree (they are generated into "
        "build/python/stubs) or set KAVEX_STUBS_DIR")

import broadcast_pb2  # noqa: E402,F401
import remote_pb2  # noqa: E402,F401
import remote_pb2_grpc  # noqa: E402,F401
import rl_assistant_pb2  # noqa: E402,F401
import rl_assistant_pb2_grpc  # noqa: E402,F401
import server_pb2  # noqa: E402,F401

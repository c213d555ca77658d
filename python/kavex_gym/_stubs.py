"""The generated protocol modules, from the installed package."""
try:
    from ._proto import broadcast_pb2, physics_pb2, remote_pb2, remote_pb2_grpc, rl_assistant_pb2, rl_assistant_pb2_grpc, \
        server_pb2  # noqa: F401
except ImportError as error:  # pragma: no cover - a source tree that was never built
    raise ImportError(
        "kavex_gym: the generated protocol modules are missing; install the package "
        "(python3 -m venv --system-site-packages venv && venv/bin/pip install --no-build-isolation ./python)"
    ) from error

__all__ = ["broadcast_pb2", "physics_pb2", "remote_pb2", "remote_pb2_grpc", "rl_assistant_pb2", "rl_assistant_pb2_grpc",
           "server_pb2"]

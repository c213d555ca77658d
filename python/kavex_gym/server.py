"""Finding and running the `kavex` program for an environment."""
import os
import shutil
import signal
import socket
import subprocess

import grpc


def find_binary(binary=None):
    """The kavex program: `binary` when given, else $KAVEX_BINARY, else `kavex`
    on PATH."""
    if binary:
        return binary
    if os.environ.get("KAVEX_BINARY"):
        return os.environ["KAVEX_BINARY"]
    found = shutil.which("kavex")
    if found:
        return found
    raise FileNotFoundError("kavex program not found: KAVEX_BINARY is not set and there is no kavex on PATH "
                            "(set KAVEX_BINARY to the program, for example build/bin/kavex, or add its folder to "
                            "PATH)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GymServerProcess:
    """One `kavex gym` process on a free port of 127.0.0.1.

    http_port: serve the web viewer of the match on that port; None (the
    default) runs headless, so that servers side by side do not compete for
    the viewer's port.
    """

    def __init__(self, binary=None, port=None, extra_args=(), log_path=None, http_port=None):
        self.binary = find_binary(binary)
        self.port = port or free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.http_port = http_port
        viewer = ["--headless"] if http_port is None else ["--http-port", str(http_port)]
        self._args = [self.binary, "gym", "--grpc-port", str(self.port), "--quiet", *viewer, *extra_args]
        self._log_path = log_path
        self._process = None
        self.start()

    def start(self, timeout=30.0):
        log = open(self._log_path, "ab") if self._log_path else subprocess.DEVNULL
        try:
            self._process = subprocess.Popen(self._args, stdout=subprocess.DEVNULL, stderr=log)
        finally:
            if log is not subprocess.DEVNULL:
                log.close()
        channel = grpc.insecure_channel(self.address)
        try:
            grpc.channel_ready_future(channel).result(timeout=timeout)
        except grpc.FutureTimeoutError:
            self.stop()
            raise RuntimeError("kavex gym did not start on %s" % self.address)
        finally:
            channel.close()

    def restart(self):
        self.stop()
        self.start()

    def pid(self):
        return self._process.pid if self._process else None

    def stop(self, timeout=10.0):
        if self._process is None:
            return
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process = None


# The name this class had first; kept so that existing scripts still run.
KavexServer = GymServerProcess

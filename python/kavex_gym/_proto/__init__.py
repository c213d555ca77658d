"""The protocol's generated Python modules (messages and gRPC stubs).

They are generated from the repository's proto/ files when the package is
built (`pip install --no-build-isolation ./python`) and are part of the
installed package; the source tree holds only this file.
"""

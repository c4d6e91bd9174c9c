import os
import sys

# A sanitizer run preloads its runtime and passes its options through the
# environment; a child interpreter that loads the module needs them too.
_INHERITED = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def child_env():
    """The environment for a fresh interpreter that imports the module."""
    env = {"PYTHONPATH": ":".join(sys.path)}
    env.update({k: os.environ[k] for k in _INHERITED if k in os.environ})
    return env

import os
import signal
import subprocess
import sys

# A sanitizer run preloads its runtime and passes its options through the
# environment; a child interpreter that loads the module needs them too.
_INHERITED = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def child_env():
    """The environment for a fresh interpreter that imports the module."""
    env = {"PYTHONPATH": ":".join(sys.path)}
    env.update({k: os.environ[k] for k in _INHERITED if k in os.environ})
    return env


def run_child(args, env, timeout, hung, preexec_fn=None):
    """Runs `args` in a process group of its own and fails the test with
    `hung` when it outlives `timeout` seconds (the whole group is killed, so
    a hang never holds up the suite); the child's stderr and exit code."""
    import pytest
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            start_new_session=True, preexec_fn=preexec_fn)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(hung)
    return err, proc.returncode

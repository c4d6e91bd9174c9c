import os
import sys

# The built module lives in <build>/python; `make test` puts it on PYTHONPATH.
_build = os.environ.get("BUILD_DIR", "build")
_here = os.path.dirname(os.path.abspath(__file__))
_module_dir = os.path.join(_here, "..", "..", _build, "python")
if os.path.isdir(_module_dir) and _module_dir not in sys.path:
    sys.path.insert(0, _module_dir)

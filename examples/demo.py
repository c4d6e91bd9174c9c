"""Imports the library and shows what it offers."""

import _velmora

print(f"velmora {_velmora.__version__}")
submodules = sorted(
    name for name in dir(_velmora)
    if not name.startswith("_") and type(getattr(_velmora, name)).__name__ == "module"
)
print("submodules:", ", ".join(submodules))

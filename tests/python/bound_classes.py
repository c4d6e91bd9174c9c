"""Every class the module binds, found by walking the module, so that a table
built from it covers a class added later too."""
import types


def bound_classes(root):
    """(name, class) of every bound class under the module root: its
    submodules' and nested classes and enumerations, each once."""
    found = []
    seen = set()

    def walk(scope):
        for value in list(vars(scope).values()):
            if id(value) in seen:
                continue
            if isinstance(value, types.ModuleType):
                if value.__name__.startswith(root.__name__ + "."):
                    seen.add(id(value))
                    walk(value)
            elif (isinstance(value, type)
                  and type(value).__name__ == "pybind11_type"
                  and getattr(value, "__module__", "").startswith(root.__name__)):
                seen.add(id(value))
                found.append((value.__module__ + "." + value.__qualname__, value))
                walk(value)

    walk(root)
    return found

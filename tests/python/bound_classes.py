"""Every class the module binds, found by walking the module, so that a table
built from it covers a class added later too."""
import re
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


def split_parameters(text):
    """The parameters of one signature's text between its parentheses, split
    at the commas outside brackets and quotes."""
    parts, part, depth, quote = [], "", 0, None
    for c in text:
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c in "[({":
            depth += 1
        elif c in "])}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(part.strip())
            part = ""
            continue
        part += c
    if part.strip():
        parts.append(part.strip())
    return parts


def named_overloads(function, name, drop_self):
    """The parameters of each overload of a bound function, from its
    docstring's signatures: for each, a list of (name, annotation, has a
    default) of the positional ones, self dropped where asked."""
    found = []
    for line in (getattr(function, "__doc__", None) or "").splitlines():
        line = line.strip()
        if line[:1].isdigit() and ". " in line:
            line = line.split(". ", 1)[1]
        if not line.startswith(name + "(") or ") -> " not in line:
            continue
        inside = line[len(name) + 1:line.rindex(") -> ")]
        parameters = [p for p in split_parameters(inside)
                      if not p.startswith("*") and p != "/"]
        if drop_self and parameters:
            parameters = parameters[1:]
        found.append([(p.split(": ", 1)[0],
                       p.split(": ", 1)[-1].split(" = ")[0], " = " in p)
                      for p in parameters])
    return found


def overloads(function, name, drop_self, with_names=False):
    """As named_overloads, without the names unless asked: (annotation, has a
    default)."""
    found = named_overloads(function, name, drop_self)
    if with_names:
        return found
    return [[(annotation, default) for _, annotation, default in parameters]
            for parameters in found]


def arities(signatures):
    """The numbers of positional arguments the overloads take: the required
    ones and all."""
    found = set()
    for parameters in signatures:
        found.add(len(parameters))
        found.add(sum(1 for _, default in parameters if not default))
    return sorted(found)


def _is_bound_function(raw):
    function = getattr(raw, "__func__", raw)
    return (isinstance(function, types.BuiltinFunctionType)
            and type(function.__self__).__name__ == "PyCapsule")


def bound_functions(root):
    """(name, callable, overloads) of every function and constructor the
    module binds: its submodules' functions, and each class's constructor
    and static methods."""
    found = []
    seen = set()

    def walk(scope):
        for key, value in list(vars(scope).items()):
            if isinstance(value, types.ModuleType):
                if (value.__name__.startswith(root.__name__ + ".")
                        and id(value) not in seen):
                    seen.add(id(value))
                    walk(value)
            elif _is_bound_function(value) and not isinstance(scope, type):
                found.append((scope.__name__ + "." + key, value,
                              overloads(value, key, False)))

    walk(root)
    for name, cls in bound_classes(root):
        if "__init__" in vars(cls) and _is_bound_function(vars(cls)["__init__"]):
            found.append((name, cls, overloads(cls.__init__, "__init__", True)))
        for key, raw in vars(cls).items():
            if isinstance(raw, staticmethod) and _is_bound_function(raw):
                function = getattr(cls, key)
                found.append((name + "." + key, function,
                              overloads(function, key, False)))
    return found


def bound_methods(cls):
    """(name, overloads) of the methods a class itself binds, but for the
    builders, the reductions and truth."""
    found = []
    for key, raw in vars(cls).items():
        if (key in ("__init__", "__setstate__", "__reduce__", "__reduce_ex__",
                    "__bool__")
                or isinstance(raw, (staticmethod, property))
                or not _is_bound_function(raw)):
            continue
        found.append((key, overloads(getattr(cls, key), key, True)))
    return found


VALUE_WORDS = {"Optional", "Union", "List", "Dict", "Tuple", "Set", "Iterable",
               "Iterator", "Sequence", "int", "float", "str", "bool", "bytes",
               "None", "complex", "os.PathLike", "m", "n"}


def holds_only_values(signatures):
    """Whether no parameter of any overload can hold a bound instance (built-in
    values, arrays and containers of them): the guard looks inside no such
    argument, and its conversion refuses what it cannot read in its own
    words."""
    for parameters in signatures:
        for annotation, _ in parameters:
            words = re.findall(r"[A-Za-z_][A-Za-z0-9_.:]*", annotation)
            if not words or any(word not in VALUE_WORDS
                                and not word.startswith(("numpy.", "flags."))
                                for word in words):
                return False
    return bool(signatures)


# What a call says of an argument that does not convert: which argument and
# what it must be, or how the call fits no signature of the function.
_CONVERSION_REFUSAL = re.compile(
    r"\(\)(: argument ('[^']*'|\d+) (must be|must hold|is an integer too large"
    r"|holds an integer too large) | takes at most "
    r"| is missing the required argument | got an unexpected keyword argument"
    r" | got multiple values for argument )")


def refused_by_conversion(text):
    """Whether an error's text is a call's refusal of an argument that does
    not convert, rather than one of its body."""
    return bool(_CONVERSION_REFUSAL.search(text))


def bound_calls(root, factories, unmade, keep=bool, fresh=False):
    """(name, call, named overloads, is_setter) of every bound function and
    constructor, then of every method and property setter (call sets the
    property) of the classes `factories` can make, on an instance of each
    class (a fresh one a member when `fresh`). Members whose overloads
    keep() refuses are passed over; the classes with members kept that no
    factory makes are added to `unmade`."""
    for name, call, _ in bound_functions(root):
        yield (name, call,
               overloads(call.__init__, "__init__", True, True)
               if isinstance(call, type) else
               overloads(call, name.rsplit(".", 1)[-1], False, True), False)
    for name, cls in bound_classes(root):
        members = []
        for key, raw in vars(cls).items():
            if key.startswith("__") or isinstance(raw, staticmethod):
                continue
            function = raw.fset if isinstance(raw, property) else raw
            if function is None or not callable(function):
                continue
            signatures = overloads(function, key, True, True)
            if keep(signatures):
                members.append((key, isinstance(raw, property), signatures))
        if not members:
            continue
        if name not in factories:
            unmade.append(name)
            continue
        shared = None if fresh else factories[name]()
        for key, is_property, signatures in members:
            instance = factories[name]() if fresh else shared
            call = ((lambda value, key=key, instance=instance:
                     setattr(instance, key, value))
                    if is_property else getattr(instance, key))
            yield name + "." + key, call, signatures, is_property

"""Makes the branches that the Python parts take count as the fuzz target's
coverage: those of kavril's modules and of the reference, as loaded when
this is imported (the harness imports it after watch_check). Without it,
libFuzzer would see the extension modules' coverage only, and nothing of
the Python engine that the reference is.
"""

import inspect
import sys
import types
import zlib

import _fuzz_branches  # the harness's own

events = sys.monitoring.events
TOOL = sys.monitoring.COVERAGE_ID


def _codes(namespace, module, seen):
    # Every code object of the module's own: its functions, its classes'
    # methods and properties, and what those hold (lambdas, nested functions).
    for value in list(vars(namespace).values()):
        if id(value) in seen:
            continue
        seen.add(id(value))
        if isinstance(value, type) and value.__module__ == module:
            yield from _codes(value, module, seen)
            continue
        for function in (value, getattr(value, "__func__", None),
                         *(getattr(value, name, None) for name in ("fget", "fset", "fdel"))):
            if inspect.isfunction(function) and function.__module__ == module:
                yield from _nested(function.__code__)


def _nested(code):
    yield code
    for constant in code.co_consts:
        if isinstance(constant, types.CodeType):
            yield from _nested(constant)


def follow(modules):
    """Counts the branches of the modules' code from now on; returns how
    many code objects that is."""
    sys.monitoring.use_tool_id(TOOL, "watch-fuzzer")
    sys.monitoring.register_callback(TOOL, events.BRANCH_LEFT, _fuzz_branches.branch)
    sys.monitoring.register_callback(TOOL, events.BRANCH_RIGHT, _fuzz_branches.branch)
    count, seen = 0, set()
    for module in modules:
        for code in _codes(module, module.__name__, seen):
            # A place that names the code, not its address: the same in each
            # of libFuzzer's processes.
            name = f"{code.co_filename}:{code.co_qualname}:{code.co_firstlineno}"
            _fuzz_branches.follow(code, zlib.crc32(name.encode()))
            sys.monitoring.set_local_events(TOOL, code, events.BRANCH_LEFT | events.BRANCH_RIGHT)
            count += 1
    return count


MODULES = [module for name, module in sorted(sys.modules.items())
           if name == "reference" or name == "kavril" or name.startswith("kavril.")]
print(f"branches: {follow(MODULES)} code objects followed in {', '.join(m.__name__ for m in MODULES)}",
      file=sys.stderr)

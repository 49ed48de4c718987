"""The test-only native helpers of tests/python/native: built beside the extension, never
shipped; the tests and the benchmarks load them from here."""

import importlib.util
import os
import pathlib
import sys


def native_helper(name):
    """The path of a test-only native helper: in the test_native directory of the build whose
    extension this interpreter imports, else of the default build."""
    import velqor

    beside = pathlib.Path(velqor.__file__).resolve().parent.parent / "test_native" / name
    if beside.is_file():
        return str(beside)
    from testing.fake_procs import ROOT

    return os.path.join(ROOT, "build", "default", "test_native", name)


def native_module(name):
    """The test-only extension module of that name, loaded once per process."""
    module = sys.modules.get(name)
    if module is None:
        import velqor

        suffix = pathlib.Path(velqor.__file__).name[len("velqor"):]
        spec = importlib.util.spec_from_file_location(name, native_helper(name + suffix))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules[name] = module
    return module

import velqor


def test_module_imports_with_its_version():
    assert velqor.__version__ == "0.5.0"

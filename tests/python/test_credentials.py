"""Credentials: the constructor, the six loaders and their errors; nothing secret is shown."""

import pathlib

import pytest

import velqor
from velqor import Credentials

REDACTED = "Credentials(email=<redacted>)"


def test_constructors_normalise_and_never_show_secrets():
    for creds in (Credentials("  Mixed.Case@Example.COM ", "  pw  "),
                  Credentials("", ""),
                  Credentials.from_api_key("   "),
                  Credentials.from_api_key(" secret-key "),
                  Credentials.from_api_key_with_email("   ", "k"),
                  Credentials(email="a@b.c", password="p")):
        assert repr(creds) == REDACTED and str(creds) == REDACTED
    assert not hasattr(Credentials("a@b.c", "p"), "email")


# (file content, expected exception or None, message)
FILE_CASES = [
    ("user@example.com\npw\n", None, None),
    ("user@example.com\r\npw\r\n", None, None),
    ("user@example.com\npw\nignored third line", None, None),
    ("user@example.com\n", velqor.InvalidCredentialsError,
     "Authentication error (InvalidCredentials): creds.txt must contain at least 2 lines "
     "(email + password), got 1"),
    ("\npw\n", velqor.InvalidCredentialsError,
     "Authentication error (InvalidCredentials): email (line 1) is empty"),
    ("\n\n", velqor.InvalidCredentialsError,
     "Authentication error (InvalidCredentials): email (line 1) is empty"),
    ("user@example.com\n   \n", velqor.InvalidCredentialsError,
     "Authentication error (InvalidCredentials): password (line 2) is empty"),
]


@pytest.mark.parametrize("content, exc, message", FILE_CASES)
def test_from_file(tmp_path, content, exc, message):
    # The texts are the same whatever the file is called.
    path = tmp_path / "creds1.txt"
    path.write_bytes(content.encode())
    if exc is None:
        assert repr(Credentials.from_file(str(path))) == REDACTED
    else:
        with pytest.raises(exc) as info:
            Credentials.from_file(str(path))
        assert str(info.value) == message


def test_unreadable_files_are_config_errors(tmp_path):
    missing = str(tmp_path / "nope.txt")
    with pytest.raises(velqor.ConfigError) as info:
        Credentials.from_file(missing)
    assert str(info.value).startswith(
        f"configuration error (config file I/O: failed to read credentials file {missing}: ")
    bad = tmp_path / "latin1.txt"
    bad.write_bytes(b"caf\xe9@example.com\npw\n")
    with pytest.raises(velqor.ConfigError):
        Credentials.from_file(str(bad))
    with pytest.raises(TypeError) as info:
        Credentials.from_file(pathlib.Path(missing))
    assert info.value.__notes__ == ["while processing 'path'"]


def test_from_env(clean_env):
    with pytest.raises(velqor.InvalidParameterError) as info:
        Credentials.from_env()
    assert str(info.value) == (
        "configuration error (api_key_from_env: QUORVIN_API_KEY is not set in the environment): "
        "api_key_from_env: QUORVIN_API_KEY is not set in the environment")
    clean_env.setenv("QUORVIN_API_KEY", "  \t ")
    with pytest.raises(velqor.InvalidParameterError, match="QUORVIN_API_KEY is set but empty"):
        Credentials.from_env()
    clean_env.setenv("QUORVIN_API_KEY", " key ")
    assert repr(Credentials.from_env()) == REDACTED


def test_from_env_or_file(clean_env, tmp_path):
    path = tmp_path / "creds.txt"
    path.write_text("user@example.com\npw\n")
    clean_env.setenv("QUORVIN_API_KEY", "   ")
    assert repr(Credentials.from_env_or_file(str(path))) == REDACTED  # blank key: the file
    clean_env.delenv("QUORVIN_API_KEY")
    with pytest.raises(velqor.ConfigError):
        Credentials.from_env_or_file(str(tmp_path / "missing"))
    clean_env.setenv("QUORVIN_API_KEY", "k")
    assert repr(Credentials.from_env_or_file(str(tmp_path / "missing"))) == REDACTED


@pytest.mark.parametrize("content, ok", [
    ("QUORVIN_API_KEY=k\n", True),
    ("export QUORVIN_EMAIL='a@b.c'\nQUORVIN_PASSWORD=\"pw\"  # inline\n", True),
    ("QUORVIN_API_KEY=   \nQUORVIN_EMAIL=a@b.c\nQUORVIN_PASSWORD=pw\n", True),
    ("QUORVIN_EMAIL=a@b.c\n", False),
    ("# nothing\n", False),
])
def test_from_dotenv(tmp_path, content, ok):
    path = tmp_path / ".env"
    path.write_text(content)
    if ok:
        assert repr(Credentials.from_dotenv(str(path))) == REDACTED
    else:
        with pytest.raises(velqor.InvalidCredentialsError) as info:
            Credentials.from_dotenv(str(path))
        assert str(info.value) == (
            "Authentication error (InvalidCredentials): .env file must define QUORVIN_API_KEY, "
            "or both QUORVIN_EMAIL and QUORVIN_PASSWORD")


def test_from_dotenv_unreadable(tmp_path):
    with pytest.raises(velqor.ConfigError, match="failed to read .env file"):
        Credentials.from_dotenv(str(tmp_path / "missing.env"))

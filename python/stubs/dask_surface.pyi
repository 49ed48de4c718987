import os
from dataclasses import dataclass
from typing import Any

import dask.dataframe

from velqor import Cache, Config, Credentials

@dataclass(frozen=True)
class CredentialsSource:
    """Made by `CredentialsSource.env()`, `CredentialsSource.file(path)`,
    `CredentialsSource.dotenv(path)` or `CredentialsSource.env_or_file(path)`, and given to
    `read_history` and `write_history` as `credentials`; each worker reads it with `load()`."""
    kind: str = "env"
    path: str | None = None
    def __post_init__(self) -> None: ...
    @classmethod
    def env(cls) -> CredentialsSource: ...
    @classmethod
    def file(cls, path: str | os.PathLike[str]) -> CredentialsSource: ...
    @classmethod
    def dotenv(cls, path: str | os.PathLike[str]) -> CredentialsSource: ...
    @classmethod
    def env_or_file(cls, path: str | os.PathLike[str]) -> CredentialsSource: ...
    def load(self) -> Credentials: ...

def read_history(endpoint: str, symbols: str | list[str] | tuple[str, ...], start_date: Any,
                 end_date: Any, *, config: Config | None = None,
                 credentials: Credentials | CredentialsSource | None = None,
                 partition: str = "day", cache: Cache | str | os.PathLike[str] | None = None,
                 **params: Any) -> dask.dataframe.DataFrame: ...
def write_history(root: Any, endpoint: str, symbols: str | list[str] | tuple[str, ...],
                  start_date: Any, end_date: Any, *,
                  partition_by: tuple[str, str] = ("symbol", "date"),
                  config: Config | None = None,
                  credentials: Credentials | CredentialsSource | None = None,
                  partition: str = "day", filesystem: Any = None, retries: int | None = None,
                  cache: Cache | str | os.PathLike[str] | None = None,
                  **params: Any) -> dict[str, int]: ...
def close_clients() -> None: ...

__all__ = ["CredentialsSource", "read_history", "write_history", "close_clients"]

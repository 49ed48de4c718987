"""Flat files: one whole trading day of a dataset in one call, as rows in memory (a pandas
frame) or written straight to a file without building rows. The files go to the directory
given as the argument, or to a temporary one removed at the end.

    pip install "velqor-py[pandas]"        # the extra, beside the module installed
    QUORVIN_API_KEY=... python examples/flat_files.py [directory]
"""

import os
import sys
import tempfile

import velqor


def show_head(path: str, lines: int = 2) -> None:
    with open(path) as f:
        head = [next(f).rstrip() for _ in range(lines)]
    print(f"{os.path.basename(path)} ({os.path.getsize(path)} bytes) begins with")
    print("\n".join("  " + line for line in head))


with velqor.Client.from_env() as client, tempfile.TemporaryDirectory() as scratch:
    out_dir = sys.argv[1] if len(sys.argv) > 1 else scratch

    # In memory: every option's end-of-day row of 2024-01-02.
    eod = client.flat_files.option_eod("20240102")
    frame = eod.to_pandas()
    print(f"option end-of-day rows of 2024-01-02: {len(frame)}")
    print(frame[["symbol", "expiration", "strike", "right", "close", "volume"]].head())

    # To a file: a name without an extension gets the format's; the file appears only once it
    # is complete.
    show_head(client.flatfile_to_path("STOCK", "EOD", "20240102",
                                      os.path.join(out_dir, "stock_eod")))
    show_head(client.flatfile_to_path("OPTION", "OPEN_INTEREST", "20240102",
                                      os.path.join(out_dir, "option_oi"), format="jsonl"))

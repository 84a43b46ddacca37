"""The updater's run log, zrupdater.log in the run directory: its last block read back, and the
lines a case expects in it."""

import os
import re

from harness import CaseFailed, check

RUN_LOG = "zrupdater.log"


def run_log(folder, with_times=False):
    """The texts of the last block of folder's run log, without their times unless asked;
    checks the form that Notepad on Windows 7 needs: UTF-8 with a byte-order mark, CRLF line
    ends."""
    path = os.path.join(folder, RUN_LOG)
    check(os.path.isfile(path), "no run log at %s" % path)
    data = open(path, "rb").read()
    check(data.startswith(b"\xef\xbb\xbf"), "run log without a byte-order mark")
    text = data[3:].decode("utf-8")
    check(text.endswith("\r\n") and "\n" not in text.replace("\r\n", ""),
          "run log lines end in CR LF")
    lines = text[:-2].split("\r\n")
    starts = [i for i, l in enumerate(lines) if l.startswith("==== zrupdater run of ")]
    check(starts, "no block in the run log")
    block = []
    for line in lines[starts[-1] + 1:]:
        m = re.match(r"\[ *\+\d+\.\d{3}\] (.*)$", line)
        check(m, "run log line without its time: %r" % line)
        block.append(line if with_times else m[1])
    return block


def expect_log(block, *wanted):
    """Each wanted text (a regular expression) matches a line of the block, in this order."""
    at = 0
    for w in wanted:
        for i in range(at, len(block)):
            if re.search(w, block[i]):
                at = i + 1
                break
        else:
            raise CaseFailed("run log: nothing matches %r after line %d of:\n  %s"
                             % (w, at, "\n  ".join(block)))

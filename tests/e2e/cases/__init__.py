"""The end-to-end cases, by theme. Each case is a function (session, report) that raises
CaseFailed when the updater does not do what it must; what it puts in report is printed with
its result. `@case` registers it under its name, which is what `e2e.py --case NAME` takes."""

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# Registers the cases of each theme, in this order.
from cases import success, refused, failed_download, closing, installation  # noqa: E402,F401
from cases import proxy, protected_folder, release_day, delta  # noqa: E402,F401

"""One nginx process in the foreground with everything it writes below one folder: the frame of the
configuration that every nginx of the tests shares (tests/tls/tls_servers.py uses it too), the
process's start and its stop. What it serves is the caller's."""

import os
import subprocess

TEMP_PATHS = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")


def write_config(folder, http):
    """Writes folder/nginx.conf with `http` (a list of lines) inside its http block; the pid, the
    error log (logs/error.log) and the temporary files are in folder. Returns its path."""
    for sub in ("logs", "tmp"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    lines = ["daemon off; master_process off; worker_processes 1; user root;",
             "pid %s/nginx.pid; error_log %s/logs/error.log;" % (folder, folder),
             "events { worker_connections 64; }",
             "http {"]
    lines += ["  %s_temp_path %s/tmp;" % (kind, folder) for kind in TEMP_PATHS]
    lines += ["  " + line for line in http] + ["}"]
    path = os.path.join(folder, "nginx.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def start(folder):
    """nginx on folder/nginx.conf; what it says before reading it goes to logs/error.log too."""
    return subprocess.Popen(["nginx", "-p", folder + "/", "-c", os.path.join(folder, "nginx.conf"),
                             "-e", os.path.join(folder, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

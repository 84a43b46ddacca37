"""The Wine session of one case, inside the case's own namespaces (see e2e.py): a Wine prefix laid
over the shared template, a wineserver, an Xvfb display, the probe, screenshots, and the stand-in
application's log of its starts."""

import os
import shlex
import shutil
import subprocess

from harness import check, win


def wine_env(source):
    """The environment of Wine's processes, written once in scripts/wine.env for the shell too."""
    env = {}
    for line in open(os.path.join(source, "scripts", "wine.env"), encoding="utf-8"):
        if line.strip() and not line.startswith("#"):
            name, _, value = shlex.split(line)[0].partition("=")
            env[name] = value
    return env


# The shared templates of scripts/wine-session.sh by the kind of prefix: the 64-bit one (WoW64),
# which users of the 32-bit updater have on 64-bit Windows, and a 32-bit one.
TEMPLATES = {"win64": "template", "win32": "template-win32"}


# Where a 32-bit program is installed on drive C: of each kind of prefix, as on Windows.
PROGRAM_FILES = {"win64": "Program Files (x86)", "win32": "Program Files"}


def template_of(wine_dir, arch):
    return os.path.join(wine_dir, TEMPLATES[arch])


class Session:
    """Its work folder is BUILD/e2e/ARCH/NAME; its screenshots and records go to
    BUILD/e2e-artifacts/ARCH/NAME, ARCH being the kind of its Wine prefix (win64 or win32). `port`
    is the one built into the updater under test."""

    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.port = args.port
        self.work = os.path.join(args.build, "e2e", args.arch, name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.artifacts = os.path.join(args.build, "e2e-artifacts", args.arch, name)
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        self.procs = []
        self.records = []  # files of the work folder kept with the artifacts at the end
        subprocess.run(["ip", "link", "set", "lo", "up"], stderr=subprocess.DEVNULL)
        self.env = dict(os.environ, **wine_env(args.source))
        self.prefix = self.make_prefix()
        self.env["WINEPREFIX"] = self.prefix
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      "1280x1024x24", "-nolisten", "tcp"], pass_fds=(write,),
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            check(chunk, "Xvfb gave no display")
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display
        self.applog = os.path.join(self.work, "app-starts.log")
        self.env["ZR_STANDIN_LOG"] = win(self.applog)
        self.env["ZR_STANDIN_TIMEOUT_MS"] = "60000"
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        # Title bars and message boxes draw in Tahoma, which has no Chinese: let the screenshots
        # show it. Also boots the prefix, so the first timed process does not pay for that.
        fonts = os.path.join(self.work, "fonts.reg")
        with open(fonts, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software"
                    "\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n")
            for face in ("Tahoma", "MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif"):
                f.write('"%s"="WenQuanYi Zen Hei"\r\n' % face)
        self.wine(["regedit", "/S", win(fonts)]).wait()

    def make_prefix(self):
        template = template_of(self.args.wine_dir, self.args.arch)
        check(os.path.isfile(os.path.join(template, ".zr-ready")),
              "no Wine template at %s (source scripts/wine-session.sh; wine_make_template)"
              % template)
        prefix = os.path.join(self.work, "prefix")
        upper, workdir = os.path.join(self.work, "upper"), os.path.join(self.work, "ovl")
        for d in (prefix, upper, workdir):
            os.makedirs(d)
        r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=%s,upperdir=%s,workdir=%s" % (template, upper, workdir),
                            prefix], stderr=subprocess.DEVNULL)
        if r.returncode != 0:  # no overlayfs here: a copy costs a second more
            os.rmdir(prefix)
            shutil.copytree(template, prefix, symlinks=True)
        return prefix

    def wine(self, argv, cwd=None, stdout=subprocess.DEVNULL):
        p = subprocess.Popen(["wine"] + argv, env=self.env, cwd=cwd or self.work,
                             stdout=stdout, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def probe(self, *argv, timeout=30):
        p = self.wine([self.args.probe] + list(argv), stdout=subprocess.PIPE)
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out.decode("utf-8", "replace")

    def screenshot(self, name, crop=None):
        """The whole screen; with crop (x, y, w, h) also name-cropped.png of that region."""
        path = os.path.join(self.artifacts, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if crop:
            x, y, w, h = crop
            subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                            os.path.join(self.artifacts, name + "-cropped.png")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def app_starts(self):
        """The stand-in application's starts: {"t", "version", "pid", "exe", "cwd"} each."""
        if not os.path.exists(self.applog):
            return []
        out = []
        for line in open(self.applog, encoding="utf-8"):
            fields = line.split()
            rec = {"kind": fields[0]}
            for f in fields[1:]:
                if "=" in f:
                    k, v = f.split("=", 1)
                    rec[k] = v
            if "exe" in rec:  # the paths may hold blanks; the current directory comes last
                rec["exe"], rec["cwd"] = line.rstrip("\r\n").split(" exe=", 1)[1].split(" cwd=", 1)
            rec["t"] = int(rec["t"])
            out.append(rec)
        return [r for r in out if r["kind"] == "start"]

    def close(self):
        """Ends what the session started and keeps its records with the artifacts."""
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        self.xvfb.kill()
        for record in dict.fromkeys(self.records):
            if os.path.exists(record):
                shutil.copy(record, self.artifacts)
        subprocess.run(["umount", "-l", os.path.join(self.work, "prefix")],
                       stderr=subprocess.DEVNULL)

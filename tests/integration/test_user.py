"""The user a test's desktop runs as. Compositors refuse to run as root, and a desktop's
programs all run as its user: when the tests run as root, the compositor, its clients and
the agent run as an unprivileged user of the tests' own, made on first use."""
import os
import pwd
import subprocess
from pathlib import Path

NAME = "quorvel-test"


class User:
    def __init__(self):
        if os.geteuid() != 0:
            self.uid, self.gid, self.home = os.getuid(), os.getgid(), Path.home()
            self.name = pwd.getpwuid(self.uid).pw_name
            return
        try:
            entry = pwd.getpwnam(NAME)
        except KeyError:
            subprocess.run(["useradd", "--system", "--create-home", "--shell", "/usr/sbin/nologin",
                            NAME], check=True)
            entry = pwd.getpwnam(NAME)
        self.uid, self.gid, self.home, self.name = (entry.pw_uid, entry.pw_gid,
                                                    Path(entry.pw_dir), NAME)
        # The tree may sit in a folder of root's alone (a checkout in a mktemp folder):
        # the user is let through it to the programs and tests, and sees nothing else.
        for place in (Path(__file__).resolve(), Path.cwd().resolve()):
            self.reach(place)

    def reach(self, path):
        """Lets this user pass through every folder on the way to `path` that keeps it out,
        with an access-list entry for it alone (search only: no listing)."""
        for folder in reversed(Path(path).parents):
            if folder.stat().st_mode & 0o001 == 0:
                subprocess.run(["setfacl", "-m", f"u:{self.name}:x", str(folder)], check=True)

    def owns(self, path, mode=0o700):
        """Makes `path` a folder of this user's alone, and gives it back."""
        path = Path(path)
        path.mkdir(parents=True, exist_ok=True)
        os.chown(path, self.uid, self.gid)
        path.chmod(mode)
        return path

    def popen(self, args, **kwargs):
        """`args` started as this user (as-is when that is the tests' own user)."""
        if os.geteuid() == 0 and self.uid != 0:
            kwargs.update(user=self.uid, group=self.gid, extra_groups=[])
        return subprocess.Popen(args, **kwargs)

    def popen_logged(self, args, log, **kwargs):
        """`args` started as this user, what it writes to stderr added to the file `log`;
        its stdout dropped unless `stdout` says otherwise."""
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        with open(log, "ab") as err:
            return self.popen(args, stderr=err, **kwargs)

    def run(self, args, timeout=60, **kwargs):
        p = self.popen(args, **kwargs)
        out, err = p.communicate(timeout=timeout)
        return subprocess.CompletedProcess(args, p.returncode, out, err)

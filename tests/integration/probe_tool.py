"""The desktop probe (tests/platform/posix/desktop_probe_tool) in a process of its own,
started as the desktop's user: one sample per request; what the probe notes for the log is
kept apart in `notes`."""
import json
import subprocess

from agent_run import wait_until


class ProbeTool:
    def __init__(self, program, env, user=None):
        start = user.popen if user else subprocess.Popen
        self.proc = start([program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
        self.notes = []

    def sample(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        while True:
            line = json.loads(self.proc.stdout.readline())
            if "note" not in line:
                return line
            self.notes.append(line["note"])

    def named(self):
        sample = self.sample()
        return sample["app"], sample["exe"], sample["title"]

    def sample_until(self, what, predicate, timeout=10):
        """Samples until one fits: a compositor tells its clients of a change a moment after
        it answered the command that made it."""
        return wait_until(what, lambda: (lambda s: s if predicate(s) else None)(self.sample()),
                          timeout)

    def close(self):
        """Ends the probe as its input ends, so a sanitizer's finding shows in its exit status."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=20)
        self.proc.stdout.close()
        return status

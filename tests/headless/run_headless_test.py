#!/usr/bin/env python3
"""scripts/run in a shell with no display and no session bus, against a given build of the program.

The first start provisions and opens the default vault, a second start opens the same vault with the
device secret kept in the private keyring beside the data folder, a start killed with SIGKILL leaves
nothing of its session behind, a wrong keyring password stops the start, and with no keyring password
the page is told that the keyring is missing. The program is driven over its loopback bridge as the
page drives it.

Every start also checks what scripts/with-keyring promises: while the program runs, no process started
for it (found by the HOME it was given, which every one of them inherits) holds the keyring password in
its environment, and once the start has ended none of them is left and its output is closed. Every wait
has a deadline, also while reading the program's output, so a process that keeps that output open
cannot make this test hang. Usage: run_headless_test.py <obx-vault>.
"""
import json
import os
import pty
import re
import select
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "keyring password"
# The sanitized build starts slowly on a busy machine.
START_TIMEOUT_S = 120
STOP_TIMEOUT_S = 20
KILL_TIMEOUT_S = 10
# For the rest of the output once the program has ended (the end of the output comes at once when
# nothing else holds it).
DRAIN_TIMEOUT_S = 5
# For the processes of a start to go once it has ended (the watcher of the session gives SIGKILL to
# what is left 5 s after SIGTERM).
GONE_TIMEOUT_S = 20
ADDRESS = re.compile(rb"obx-vault serving (http://127\.0\.0\.1:\d+/)#token=(\S+)\r?\n")


def session_processes(home):
    """{pid: (name, command line, environment)} of the processes (zombies aside) started for a start."""
    marker = b"HOME=" + os.fsencode(home)
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read()
            if marker not in environ.split(b"\0"):
                continue
            with open("/proc/%s/comm" % entry, "rb") as f:
                name = f.read().decode(errors="replace").strip()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # gone meanwhile, or not ours
            continue
        found[int(entry)] = (name, cmdline, environ)
    return found


def describe(processes):
    return "\n".join("  %d %s: %s" % (pid, name, cmdline) for pid, (name, cmdline, _) in sorted(processes.items()))


def typed_at_terminal(binary, home, data_dir, lines, timeout=60):
    """Runs scripts/with-keyring for the program on a terminal that types `lines`; its output and exit code."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "OBX_KEYRING_PASSWORD",
                        "OBX_IN_SESSION", "GNOME_KEYRING_CONTROL", "OBX_SESSION_MARK")}
    env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"), OBX_DATA_DIR=data_dir)
    master, slave = pty.openpty()
    child = subprocess.Popen([os.path.join(REPO, "scripts/with-keyring"), binary, "--serve"], env=env,
                             stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    said = b""
    typed = 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            said += chunk
            # Each prompt ends in ": " and waits for a line.
            if typed < len(lines) and said.rstrip(b" ").endswith(b":"):
                os.write(master, lines[typed].encode() + b"\n")
                typed += 1
        elif child.poll() is not None:
            break
    if child.poll() is None:
        os.killpg(child.pid, signal.SIGKILL)
    code = child.wait()
    os.close(master)
    return said.decode(errors="replace"), code


class Program:
    def __init__(self, binary, home, data_dir, password):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "OBX_KEYRING_PASSWORD",
                            "OBX_IN_SESSION", "GNOME_KEYRING_CONTROL", "OBX_SESSION_MARK")}
        env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"), OBX_DATA_DIR=data_dir,
                   OBX_RUN_BINARY=binary)
        if password is not None:
            env["OBX_KEYRING_PASSWORD"] = password
        self.home = home
        self.child = subprocess.Popen([os.path.join(REPO, "scripts/run"), "--serve"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      bufsize=0, start_new_session=True)
        self.fd = self.child.stdout.fileno()
        os.set_blocking(self.fd, False)
        self.said = b""
        self.closed = False

    @property
    def output(self):
        return self.said.decode(errors="replace")

    def read(self, timeout):
        """Takes what the program writes within timeout seconds; False once its output has closed."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if ready:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                return True
            if not chunk:
                self.closed = True
                return False
            self.said += chunk
        return True

    def drain(self, timeout):
        """Reads until the output closes, for at most timeout seconds."""
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            self.read(deadline - time.monotonic())

    def serving(self):
        """The origin the program announces, or None when it ends first."""
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            match = ADDRESS.search(self.said)
            if match:
                self.origin, self.token = match.group(1).decode(), match.group(2).decode()
                return self.origin
            if self.closed or self.child.poll() is not None:
                self.drain(DRAIN_TIMEOUT_S)
                if ADDRESS.search(self.said):
                    continue
                return None
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no address within %d s" % START_TIMEOUT_S)
            self.read(min(remaining, 0.5))

    def invoke(self, cmd, args=None):
        request = urllib.request.Request(
            self.origin + "ipc/invoke", data=json.dumps({"cmd": cmd, "args": args or {}}).encode(),
            headers={"Content-Type": "application/json", "Authorization": "Bearer " + self.token}, method="POST")
        with urllib.request.urlopen(request, timeout=60) as response:
            return json.loads(response.read())

    def ok(self, cmd, args=None):
        answer = self.invoke(cmd, args)
        assert answer.get("ok"), "%s failed: %s\n%s" % (cmd, answer, self.output)
        return answer.get("result")

    def signal_all(self, signum):
        """Sends signum to the process group of scripts/run (the script and the program)."""
        try:
            os.killpg(self.child.pid, signum)
        except ProcessLookupError:
            pass

    def wait(self, timeout):
        """Waits for scripts/run to end, reading its output meanwhile; False when it has not."""
        deadline = time.monotonic() + timeout
        while self.child.poll() is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            if not self.read(min(remaining, 0.2)):
                time.sleep(min(remaining, 0.2))
        return True

    def stop(self):
        """Ends scripts/run (SIGTERM, then SIGKILL) and takes the rest of its output: its exit status, or
        None when it did not end."""
        if self.child.poll() is None:
            self.signal_all(signal.SIGTERM)
            if not self.wait(STOP_TIMEOUT_S):
                self.signal_all(signal.SIGKILL)
                self.wait(KILL_TIMEOUT_S)
        self.drain(DRAIN_TIMEOUT_S)
        return self.child.poll()

    def kill(self):
        """SIGKILL for scripts/run and the program at once, as a test runner's timeout gives."""
        self.signal_all(signal.SIGKILL)
        self.wait(KILL_TIMEOUT_S)
        self.drain(DRAIN_TIMEOUT_S)
        return self.child.poll()

    def leftovers(self):
        """The processes of this start still there GONE_TIMEOUT_S after it ended."""
        deadline = time.monotonic() + GONE_TIMEOUT_S
        while True:
            left = session_processes(self.home)
            if not left or time.monotonic() >= deadline:
                return left
            time.sleep(0.2)

    def secret_holders(self):
        """The processes of this start (and all of them) with the keyring password in their environment."""
        processes = session_processes(self.home)
        holders = {pid: p for pid, p in processes.items()
                   if PASSWORD.encode() in p[2] or b"OBX_KEYRING_PASSWORD=" in p[2]}
        return holders, processes


def boot(program):
    """What the page does at start (the engine has started its storage itself): the vault list, then
    the default vault when there is none."""
    profiles = program.ok("vaults.getVaultProfiles")
    provisioned = program.invoke("vaults.ensureDefaultVaultProvision", {"url": program.origin})
    return profiles, provisioned


def main(binary):
    failures = []

    def check(condition, what, program=None):
        if not condition:
            failures.append(what + ("\n" + program.output if program else ""))

    def check_environment(program, name):
        """While the program runs: the password is in no environment, and the session's bus and keyring
        are among the processes looked at (so that the look found them)."""
        holders, processes = program.secret_holders()
        check(not holders, "%s: the keyring password is in the environment of:\n%s" % (name, describe(holders)))
        names = {p[0] for p in processes.values()}
        check("dbus-daemon" in names and any(n.startswith("gnome-keyring") for n in names),
              "%s: no private bus and keyring among the processes of the start:\n%s" % (name, describe(processes)),
              program)

    def run_case(name, program, body, stop=None):
        """Runs body(program), then ends the start (stop(program), or SIGTERM) and checks that it closed its
        output and left nothing behind. An unexpected error is a failure with what the program said."""
        try:
            body(program)
        except Exception as error:  # a refused connection, an answer of the wrong shape, no address
            failures.append("%s: %s: %s\n%s" % (name, type(error).__name__, error, program.output))
        finally:
            code = (stop or Program.stop)(program)
        check(code is not None, "%s: scripts/run did not end after SIGKILL" % name, program)
        check(program.closed, "%s: the output of scripts/run stayed open after it ended" % name, program)
        left = program.leftovers()
        check(not left, "%s: processes left after the start ended:\n%s" % (name, describe(left)), program)
        program.child.stdout.close()
        return code

    with tempfile.TemporaryDirectory(prefix="obx-headless-") as home:
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        data_dir = os.path.join(home, "data")
        vault = {}

        def first_start(first):
            check(first.serving() is not None, "the first start did not serve", first)
            check_environment(first, "the first start")
            profiles, provisioned = boot(first)
            check(profiles == [], "a fresh data folder lists vaults: %s" % profiles, first)
            check(provisioned.get("ok") and isinstance(provisioned.get("result"), dict),
                  "the first start did not provision the default vault: %s" % provisioned, first)
            vault["id"] = (provisioned.get("result") or {}).get("vaultId")
            check(first.ok("session.getSessionState").get("unlocked") is True, "the default vault is not open", first)

        run_case("the first start", Program(binary, home, data_dir, PASSWORD), first_start)

        keyring = os.path.join(data_dir + "-keyring", "keyrings")
        check(os.path.isdir(keyring) and any(name.endswith(".keyring") for name in os.listdir(keyring)),
              "no keyring file beside the data folder")
        check(os.path.isdir(data_dir + "-keyring") and stat.S_IMODE(os.stat(data_dir + "-keyring").st_mode) == 0o700,
              "the keyring folder is not 0700")

        def second_start(second):
            check(second.serving() is not None, "the second start did not serve", second)
            check_environment(second, "the second start")
            profiles, provisioned = boot(second)
            check([p.get("id") for p in profiles] == [vault.get("id")], "the second start lists %s" % profiles, second)
            check(provisioned == {"ok": True, "result": None}, "a second default vault: %s" % provisioned, second)
            opened = second.invoke("vaults.openDefaultVault", {"vaultId": vault.get("id")})
            check(opened.get("ok") and opened["result"].get("vaultId") == vault.get("id"),
                  "the second start did not open the same vault: %s" % opened, second)
            check(second.ok("session.getSessionState").get("unlocked") is True, "the vault is not open again", second)

        run_case("the second start", Program(binary, home, data_dir, PASSWORD), second_start)

        # SIGKILL for the script and the program: the session's bus and keyring still end.
        def killed_start(killed):
            check(killed.serving() is not None, "the start to be killed did not serve", killed)
            check_environment(killed, "the start to be killed")

        run_case("the killed start", Program(binary, home, data_dir, PASSWORD), killed_start, stop=Program.kill)

        def wrong_start(wrong):
            check(wrong.serving() is None, "a wrong keyring password still started the program", wrong)

        wrong = Program(binary, home, data_dir, "not the password")
        code = run_case("the wrong password", wrong, wrong_start)
        check(code != 0 and "wrong password" in wrong.output, "a wrong password was not reported", wrong)

        # No password: the program starts without a keyring, and provisioning says the keyring is missing.
        def bare_start(bare):
            check(bare.serving() is not None, "the start without a keyring did not serve", bare)
            profiles, provisioned = boot(bare)
            error = provisioned.get("error")
            check(not provisioned.get("ok") and isinstance(error, dict)
                  and error.get("code") == "secure_storage_unavailable",
                  "no keyring, yet provisioning answered %s" % provisioned, bare)

        run_case("the start without a keyring", Program(binary, home, os.path.join(home, "bare"), None), bare_start)

        # A new keyring's password is typed twice at the terminal; two different ones make nothing.
        mismatch_data = os.path.join(home, "mismatch")
        output, code = typed_at_terminal(binary, home, mismatch_data, [PASSWORD, PASSWORD + "!"])
        check(code != 0 and "the two passwords differ" in output, "two different passwords were taken: %s" % output)
        check(not os.path.exists(mismatch_data + "-keyring"), "a keyring was made from two different passwords")

    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))

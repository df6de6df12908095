#!/usr/bin/env python3
"""scripts/run in a shell with no display and no session bus, against a given build of the program.

The first start provisions and opens the default vault, a second start opens the same vault with the
device secret kept in the private keyring beside the data folder, a wrong keyring password stops the
start, and with no keyring password the page is told that the keyring is missing. The program is
driven over its loopback bridge as the page drives it. Usage: run_headless_test.py <obx-vault>.
"""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
START_TIMEOUT_S = 120


class Program:
    def __init__(self, binary, home, data_dir, password):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "OBX_KEYRING_PASSWORD",
                            "OBX_IN_SESSION", "GNOME_KEYRING_CONTROL")}
        env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"), OBX_DATA_DIR=data_dir,
                   OBX_RUN_BINARY=binary)
        if password is not None:
            env["OBX_KEYRING_PASSWORD"] = password
        self.child = subprocess.Popen([os.path.join(REPO, "scripts/run"), "--serve"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True, start_new_session=True)
        self.output = ""

    def serving(self):
        """The origin and token the program announces, or None when it ends first."""
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            line = self.child.stdout.readline()
            if not line:
                return None
            self.output += line
            match = re.search(r"obx-vault serving (http://127\.0\.0\.1:\d+/)#token=(\S+)", line)
            if match:
                self.origin, self.token = match.group(1), match.group(2)
                return self.origin
        raise AssertionError("no address within %d s:\n%s" % (START_TIMEOUT_S, self.output))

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

    def stop(self):
        if self.child.poll() is None:
            os.killpg(self.child.pid, signal.SIGTERM)
            try:
                self.child.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.child.pid, signal.SIGKILL)
                self.child.wait()
        self.output += self.child.stdout.read()
        return self.child.returncode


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

    with tempfile.TemporaryDirectory(prefix="obx-headless-") as home:
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        data_dir = os.path.join(home, "data")

        first = Program(binary, home, data_dir, "keyring password")
        try:
            check(first.serving() is not None, "the first start did not serve", first)
            profiles, provisioned = boot(first)
            check(profiles == [], "a fresh data folder lists vaults: %s" % profiles, first)
            check(provisioned.get("ok") and isinstance(provisioned.get("result"), dict),
                  "the first start did not provision the default vault: %s" % provisioned, first)
            vault_id = (provisioned.get("result") or {}).get("vaultId")
            check(first.ok("session.getSessionState").get("unlocked") is True, "the default vault is not open", first)
        finally:
            first.stop()

        keyring = os.path.join(data_dir + "-keyring", "keyrings")
        check(os.path.isdir(keyring) and any(name.endswith(".keyring") for name in os.listdir(keyring)),
              "no keyring file beside the data folder")
        check(stat.S_IMODE(os.stat(data_dir + "-keyring").st_mode) == 0o700, "the keyring folder is not 0700")

        second = Program(binary, home, data_dir, "keyring password")
        try:
            check(second.serving() is not None, "the second start did not serve", second)
            profiles, provisioned = boot(second)
            check([p.get("id") for p in profiles] == [vault_id], "the second start lists %s" % profiles, second)
            check(provisioned == {"ok": True, "result": None}, "a second default vault: %s" % provisioned, second)
            opened = second.invoke("vaults.openDefaultVault", {"vaultId": vault_id})
            check(opened.get("ok") and opened["result"].get("vaultId") == vault_id,
                  "the second start did not open the same vault: %s" % opened, second)
            check(second.ok("session.getSessionState").get("unlocked") is True, "the vault is not open again", second)
        finally:
            second.stop()

        wrong = Program(binary, home, data_dir, "not the password")
        try:
            check(wrong.serving() is None, "a wrong keyring password still started the program", wrong)
        finally:
            code = wrong.stop()
        check(code != 0 and "wrong password" in wrong.output, "a wrong password was not reported", wrong)

        # No password: the program starts without a keyring, and provisioning says the keyring is missing.
        bare = Program(binary, home, os.path.join(home, "bare"), None)
        try:
            check(bare.serving() is not None, "the start without a keyring did not serve", bare)
            profiles, provisioned = boot(bare)
            error = provisioned.get("error")
            check(not provisioned.get("ok") and isinstance(error, dict)
                  and error.get("code") == "secure_storage_unavailable",
                  "no keyring, yet provisioning answered %s" % provisioned, bare)
        finally:
            bare.stop()

    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))

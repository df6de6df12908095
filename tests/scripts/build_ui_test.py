#!/usr/bin/env python3
"""scripts/build-ui builds the UI again exactly when something it is made from changed.

Runs the script in a throw-away git repository shaped like this one (its own scripts/build-ui,
cmake/build_settings.json, web/build-inputs.json and .gitignore), with a stand-in `npm` that counts its
builds and writes web/build from the sources and the build settings of its environment. Needs git and
node. Usage: build_ui_test.py.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_TIMEOUT_S = 60

FAKE_NPM = """#!/bin/sh
# npm run --silent build, as web/package.json runs it: counted, and web/build made from the sources.
[ "$*" = "run --silent build" ] || { echo "unexpected npm $*" >&2; exit 64; }
echo build >>"$FAKE_NPM_LOG"
[ "${FAKE_NPM_EXIT:-0}" = 0 ] || exit "$FAKE_NPM_EXIT"
rm -rf build && mkdir -p build/_app
{ cat src/*; env | grep '^OBX_' | sort; } >build/index.html
echo "static" >build/_app/version.json
"""


class Sandbox:
    def __init__(self, root):
        self.root = root
        self.log = os.path.join(root, "npm.log")
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        npm = os.path.join(bin_dir, "npm")
        with open(npm, "w") as f:
            f.write(FAKE_NPM)
        os.chmod(npm, 0o755)
        # Build settings of the calling environment would count as inputs: none here but what a step sets.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("OBX_")}
        self.env.update(PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), FAKE_NPM_LOG=self.log,
                        GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
                        GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid",
                        GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
        self.repo = os.path.join(root, "repo")
        for path in ("scripts/build-ui", "cmake/build_settings.json", "web/build-inputs.json", ".gitignore"):
            os.makedirs(os.path.dirname(os.path.join(self.repo, path)), exist_ok=True)
            shutil.copy2(os.path.join(REPO, path), os.path.join(self.repo, path))
        with open(os.path.join(REPO, "web/build-inputs.json")) as f:
            self.outside = json.load(f)["outsideWeb"]
        for path in self.outside:
            if not os.path.exists(os.path.join(self.repo, path)):
                self.write(path + "/data.json", "{}\n")
        self.write("web/package.json", '{"name": "ui"}\n')
        self.write("web/package-lock.json", '{"lockfileVersion": 3}\n')
        self.write("web/src/app.ts", "export const a = 1;\n")
        self.write("web/static/robots.txt", "User-agent: *\n")
        self.write("web/node_modules/.package-lock.json", '{"packages": {}}\n')
        self.write("src/core/engine.cpp", "int main() {}\n")
        self.git("init", "-q")
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "start")

    def path(self, relative):
        return os.path.join(self.repo, relative)

    def write(self, relative, text, mode="w"):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), mode) as f:
            f.write(text)

    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.repo, env=self.env, check=True, timeout=RUN_TIMEOUT_S,
                       stdout=subprocess.DEVNULL)

    def builds(self):
        try:
            with open(self.log) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def run(self, **env):
        """Runs scripts/build-ui with env added (None: taken out); its exit status, its output and
        whether it built."""
        before = self.builds()
        run_env = dict(self.env)
        for name, value in env.items():
            if value is None:
                run_env.pop(name, None)
            else:
                run_env[name] = value
        done = subprocess.run([self.path("scripts/build-ui")], cwd=self.repo, env=run_env, timeout=RUN_TIMEOUT_S,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout, self.builds() > before


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="obx-build-ui-") as root:
        box = Sandbox(root)
        env = {}

        def step(what, expect_build, expect_code=0, **extra):
            code, output, built = box.run(**{**env, **extra})
            if code != expect_code or built != expect_build:
                failures.append("%s: exit %d (%d expected), %s (%s expected)\n%s" % (
                    what, code, expect_code, "built" if built else "did not build",
                    "a build" if expect_build else "none", output))

        step("the first run", True)
        index = box.path("web/build/index.html")
        built_at = os.stat(index).st_mtime_ns
        step("a second run with nothing changed", False)
        if os.stat(index).st_mtime_ns != built_at:
            failures.append("a run without a build touched web/build")

        os.utime(box.path("web/src/app.ts"))
        step("a source saved again unchanged", False)
        box.write("web/src/app.ts", "export const a = 2;\n")
        step("a changed source", True)
        step("the run after it", False)
        box.write("web/src/new.ts", "export const b = 1;\n")
        step("a new source git does not track yet", True)
        step("the run after it", False)
        os.remove(box.path("web/static/robots.txt"))
        step("a deleted static file", True)
        box.write("web/package-lock.json", '{"lockfileVersion": 3, "packages": {}}\n')
        step("a changed package-lock.json", True)
        box.write("web/node_modules/.package-lock.json", '{"packages": {"x": {}}}\n')
        step("other installed packages", True)
        box.write("web/.svelte-kit/generated.js", "x\n")
        step("a file git ignores", False)
        for path in box.outside:
            target = path if path.endswith(".json") else path + "/data.json"
            box.write(target, "\n", mode="a")
            step("a change of %s (outside web/)" % target, True)
        box.write("src/core/engine.cpp", "int main() { return 0; }\n")
        step("a change outside web/ that the UI does not read", False)

        env["OBX_PUBLIC_API_URL"] = "https://api.example.invalid"
        step("a build setting set in the environment", True)
        step("the same build setting again", False)
        env["OBX_PUBLIC_API_URL"] = ""
        step("the build setting set empty", True)
        env["OBX_PUBLIC_API_URL"] = None
        step("the build setting unset", True)
        step("an environment variable the UI build does not read", False, OBX_DATA_DIR="/tmp/elsewhere")
        step("another build time", True, OBX_BUILD_TIME="2030-01-01T00:00:00Z")
        step("another revision", True, OBX_GIT_REVISION="0" * 40)
        box.git("commit", "-q", "--allow-empty", "-m", "next")
        step("a new commit (the UI records the revision)", True)
        step("the run after it", False)

        box.write("web/build/index.html", "edited\n", mode="a")
        step("web/build changed by hand", True)
        shutil.rmtree(box.path("web/build"))
        step("web/build removed", True)
        step("OBX_UI_BUILD=always", True, OBX_UI_BUILD="always")

        box.write("web/src/app.ts", "export const a = 3;\n")
        step("a failing build", True, expect_code=1, FAKE_NPM_EXIT="1")
        step("the run after a failed build", True)
        step("the run after that", False)

        shutil.rmtree(box.path("web/node_modules"))
        code, output, built = box.run()
        if code == 0 or built or "web/node_modules" not in output:
            failures.append("without web/node_modules: exit %d, %s\n%s" % (
                code, "built" if built else "no build", output))

    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""scripts/setup.sh against stand-in package managers: what it asks them to install, and how it fails.

Every program setup reaches is either a stand-in here, which records its arguments, or a link to
one of the few harmless system tools it needs, so no real package manager can ever run.
"""

import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "setup.sh")
BASH = shutil.which("bash") or "/bin/bash"
# What setup itself uses beside the package managers.
SYSTEM_TOOLS = ["bash", "sed", "tr", "find", "head", "mkdir", "chmod", "ln", "cat", "env", "dirname"]

# Each stand-in appends one line per call to $FAKE_LOG: its name, then its arguments, tab-separated.
RECORD = 'printf "%s" "$(basename "$0")" >>"$FAKE_LOG"; for a in "$@"; do printf "\\t%s" "$a" >>"$FAKE_LOG"; done; echo >>"$FAKE_LOG"\n'

STANDINS = {
    # As the real one: a line per installed package asked for (one removed with its configuration
    # left behind shows as not installed), nothing for an unknown one, and exit 1 if any was unknown.
    "dpkg-query": """
        shift 2  # -W -f=...
        rc=0
        for p in "$@"; do
          case " $FAKE_DPKG_MISSING " in
            *" $p "*) echo "dpkg-query: no packages found matching $p" >&2; rc=1 ;;
            *) case " $FAKE_DPKG_REMOVED " in
                 *" $p "*) echo "$p:deinstall ok config-files" ;;
                 *) echo "$p:install ok installed" ;;
               esac ;;
          esac
        done
        exit $rc
    """,
    "apt-get": """
        case " $FAKE_FAIL " in *" apt-get-$1 "*) echo "E: could not $1" >&2; exit 100 ;; esac
        exit 0
    """,
    "sudo": 'exec "$@"\n',
    "id": 'echo "${FAKE_UID:-1000}"\n',
    "uname": """
        case "$1" in
          -s) echo "${FAKE_UNAME:-Linux}" ;;
          -m) echo x86_64 ;;
        esac
    """,
    "brew": """
        case "$1" in
          list) for f in $FAKE_BREW_INSTALLED; do echo "$f"; done ;;
          install) case " $FAKE_FAIL " in *" brew-install "*) echo "Error: no bottle" >&2; exit 1 ;; esac ;;
        esac
    """,
    # Installs go-ios as its npm package lays it out, or fails when told to.
    "npm": """
        case " $FAKE_FAIL " in *" npm "*) echo "npm ERR! network" >&2; exit 1 ;; esac
        mkdir -p node_modules/go-ios/dist/go-ios-linux-amd64_linux_amd64
        echo '#!/bin/sh' >node_modules/go-ios/dist/go-ios-linux-amd64_linux_amd64/ios
    """,
    "ios": "exit 0\n",
}


class SetupScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zavrik-setup-test-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.log = os.path.join(self.tmp, "calls.log")
        open(self.log, "w").close()
        self.system_bin = os.path.join(self.tmp, "system")
        os.mkdir(self.system_bin)
        for tool in SYSTEM_TOOLS:
            path = shutil.which(tool)
            self.assertIsNotNone(path, tool)
            os.symlink(path, os.path.join(self.system_bin, tool))
        # basename, for the stand-ins' own records.
        os.symlink(shutil.which("basename"), os.path.join(self.system_bin, "basename"))

    def run_setup(self, without=(), **env):
        """Runs setup with every stand-in but those in `without`; returns the process and its calls."""
        fake_bin = os.path.join(self.tmp, "bin-" + str(len(os.listdir(self.tmp))))
        os.mkdir(fake_bin)
        for name, body in STANDINS.items():
            if name in without:
                continue
            path = os.path.join(fake_bin, name)
            with open(path, "w") as f:
                f.write("#!" + BASH + "\n" + RECORD + textwrap.dedent(body))
            os.chmod(path, 0o755)
        goios = os.path.join(self.tmp, "go-ios")
        self.goios_bin = os.path.join(self.tmp, "usr-local-bin")
        os.makedirs(self.goios_bin, exist_ok=True)
        full_env = {
            "PATH": fake_bin + ":" + self.system_bin,
            "HOME": self.tmp,
            "FAKE_LOG": self.log,
            "ZAVRIK_GOIOS_DIR": goios,
            "ZAVRIK_GOIOS_BIN_DIR": self.goios_bin,
            "FAKE_DPKG_MISSING": "",
            "FAKE_DPKG_REMOVED": "",
            "FAKE_FAIL": "",
        }
        full_env.update(env)
        open(self.log, "w").close()
        proc = subprocess.run([BASH, SETUP], env=full_env, capture_output=True, text=True, timeout=60,
                              cwd=self.tmp)
        with open(self.log) as f:
            calls = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        return proc, calls

    @staticmethod
    def of(calls, *names):
        return [c for c in calls if c[0] in names]

    def asked_packages(self, calls):
        """The packages setup asked dpkg-query about, in its order."""
        queries = self.of(calls, "dpkg-query")
        self.assertEqual(len(queries), 1, calls)
        return queries[0][3:]

    def test_debian_installs_exactly_what_is_missing(self):
        cases = [
            # name, what the machine has, the packages then missing
            ("two_unknown", {"FAKE_DPKG_MISSING": "libplist-utils chromium"}, ["libplist-utils", "chromium"]),
            ("removed_keeps_config", {"FAKE_DPKG_REMOVED": "usbmuxd"}, ["usbmuxd"]),
            ("as_root", {"FAKE_DPKG_MISSING": "cmake", "FAKE_UID": "0"}, ["cmake"]),
        ]
        for name, env, missing in cases:
            with self.subTest(name):
                proc, calls = self.run_setup(**env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                apt = self.of(calls, "apt-get")
                self.assertEqual(apt, [["apt-get", "update", "-qq"],
                                       ["apt-get", "install", "-y", "-qq"] + missing], calls)
                sudo = self.of(calls, "sudo")
                if env.get("FAKE_UID") == "0":
                    self.assertEqual(sudo, [])
                else:
                    self.assertEqual([c[1:] for c in sudo], [c for c in apt])

    def test_debian_with_nothing_installed_asks_for_every_package(self):
        proc, calls = self.run_setup(FAKE_DPKG_MISSING=" ".join(
            self.asked_packages(self.run_setup()[1])))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        asked = self.asked_packages(calls)
        self.assertIn("libboost1.81-dev", asked)
        self.assertEqual(self.of(calls, "apt-get")[1][4:], asked)

    def test_debian_with_nothing_missing_runs_no_apt_get(self):
        proc, calls = self.run_setup()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.of(calls, "apt-get", "sudo"), [])
        self.assertNotIn("installing", proc.stdout)

    def test_debian_npm_is_a_package_only_where_the_machine_has_none(self):
        _, calls = self.run_setup()
        self.assertNotIn("npm", self.asked_packages(calls))
        _, calls = self.run_setup(without={"npm"})
        self.assertIn("npm", self.asked_packages(calls))

    def test_debian_failed_apt_get_stops_setup_and_says_which_step(self):
        for step in ["update", "install"]:
            with self.subTest(step):
                proc, calls = self.run_setup(FAKE_DPKG_MISSING="cmake", FAKE_FAIL="apt-get-" + step)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn("setup: failed", proc.stderr)
                self.assertIn("apt-get " + step, proc.stderr)
                # Nothing runs after the failed step.
                self.assertEqual(self.of(calls, "apt-get")[-1][1], step)
                self.assertEqual(self.of(calls, "npm"), [])

    def test_debian_go_ios_is_linked_from_its_npm_package(self):
        proc, calls = self.run_setup(without={"ios"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        link = os.path.join(self.goios_bin, "ios")
        self.assertTrue(os.path.islink(link))
        self.assertTrue(os.readlink(link).endswith("linux_amd64/ios"))
        self.assertEqual([c[1] for c in self.of(calls, "npm")], ["install"])

    def test_debian_failed_go_ios_install_only_warns(self):
        proc, _ = self.run_setup(without={"ios"}, FAKE_FAIL="npm")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("go-ios could not be installed", proc.stderr)
        self.assertFalse(os.path.lexists(os.path.join(self.goios_bin, "ios")))

    def test_macos_installs_only_missing_formulae(self):
        cases = [
            ("some_missing", "cmake ninja ccache pkg-config boost openssl@3 nlohmann-json spdlog fmt curl "
                             "libimobiledevice ideviceinstaller", ["libplist", "libusbmuxd", "go-ios"]),
            ("none_missing", "cmake ninja ccache pkg-config boost libplist openssl@3 nlohmann-json spdlog fmt "
                             "curl libimobiledevice libusbmuxd ideviceinstaller go-ios", []),
        ]
        for name, installed, missing in cases:
            with self.subTest(name):
                proc, calls = self.run_setup(FAKE_UNAME="Darwin", FAKE_BREW_INSTALLED=installed)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                installs = [c[2:] for c in self.of(calls, "brew") if c[1] == "install"]
                self.assertEqual(installs, [missing] if missing else [])
                self.assertEqual(self.of(calls, "apt-get", "dpkg-query", "sudo", "npm"), [])

    def test_macos_failures_are_reported(self):
        proc, _ = self.run_setup(without={"brew"}, FAKE_UNAME="Darwin")
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("Homebrew is needed", proc.stderr)

        proc, _ = self.run_setup(FAKE_UNAME="Darwin", FAKE_BREW_INSTALLED="cmake", FAKE_FAIL="brew-install")
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("setup: failed", proc.stderr)
        self.assertIn("brew install", proc.stderr)


if __name__ == "__main__":
    unittest.main()

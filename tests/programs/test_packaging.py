"""The .deb as a technician installs it: built by CPack from the build folder, installed with
dpkg -i on a root of its own (an overlay over this machine's /, which stays as it was), then
certify --version, the man pages, the bash completion and a one-minute run of the installed
certify, and dpkg -P leaving nothing behind. One install serves every test of the file."""

import json
import os
import shlex
import subprocess
from pathlib import Path

import pytest

from installed import OverlayRoot, build_deb
from velk import BIN

# What the completion offers for a command line; the last word is the one being completed.
COMPLETIONS = {
    "options": ["certify", "--ti"],
    "time": ["certify", "--time", ""],
    "mode": ["certify", "--mode", ""],
    "io_size": ["certify", "--io-size", ""],
    "tests": ["certify", "--time", "1m", ""],
    "d": ["certify", "d"],
    "prepare": ["certify", "prepare", ""],
    "prepare_options": ["certify", "prepare", "--"],
    "fleet": ["certify", "fleet", "--html", "x.html", ""],
    "cdrom": ["certify", "--cdrom", ""],
    "floppy": ["certify", "--floppy", "/dev/"],
    "usbdevice": ["certify", "--usbdevice", ""],
    "cddevice": ["certify", "--cddevice", "/dev/s"],
    "dir": ["certify", "--dir", "/usr/lib/velk/b"],
}

# Files dpkg and man-db keep about what is installed: they change with any install.
BOOKKEEPING = ("/var/lib/dpkg/", "/var/log/", "/var/cache/man/", "/var/cache/debconf/",
               "/var/cache/ldconfig/", "/etc/ld.so.cache")


def host_velk_entry():
    """dpkg's paragraph for velk in this machine's own status file ("" when it has none)."""
    for paragraph in Path("/var/lib/dpkg/status").read_text().split("\n\n"):
        if paragraph.startswith("Package: velk\n"):
            return paragraph
    return ""


def host_package_paths(deb):
    """The paths of this machine that the package would install, and dpkg's files about it,
    that exist now."""
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True)
    names = subprocess.run(["tar", "-t"], input=listing.stdout, capture_output=True, check=True)
    # Files and links (folders such as /usr/bin are other packages' too), and the package's
    # own folders under /usr/lib and /usr/share.
    paths = set()
    for name in names.stdout.decode().splitlines():
        path = "/" + name.removeprefix("./")
        if not path.endswith("/") or "/velk/" in path and path.rstrip("/").endswith("velk"):
            paths.add(path.rstrip("/"))
    paths |= {str(p) for p in Path("/var/lib/dpkg/info").glob("velk.*")}
    return {p for p in paths if os.path.lexists(p)}


def completion_script(results):
    """A bash script that loads the installed completion the way bash-completion does and prints
    each case's replies as `name<TAB>reply reply ...`."""
    lines = [
        "source /usr/share/bash-completion/bash_completion",
        "__load_completion certify || exit 3",
        f"mkdir -p {results}/files && cd {results}/files && touch report.json notes.txt",
        "complete_case() {",
        "  local name=$1; shift",
        "  COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))",
        "  COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()",
        "  _certify certify \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"",
        "  printf '%s\\t%s\\n' \"$name\" \"${COMPREPLY[*]}\"",
        "}",
    ]
    for name, words in COMPLETIONS.items():
        lines.append("complete_case " + " ".join(shlex.quote(w) for w in [name, *words]))
    path = results / "complete.sh"
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """Installs the .deb on an overlay root, runs every check there, purges it; returns the
    results folder and the root."""
    tmp = tmp_path_factory.mktemp("deb")
    deb = build_deb(tmp / "deb")
    results = tmp / "results"
    root = OverlayRoot(private_dev=True).share(results).share(deb.parent)
    # Device nodes for the completion (plain files: nothing opens them).
    root.before("touch \"$ROOT\"/dev/sr0 \"$ROOT\"/dev/sr1 \"$ROOT\"/dev/sda \"$ROOT\"/dev/sdb1 "
                "\"$ROOT\"/dev/fd0")
    r = str(results)
    script = f"""
        cd /
        run() {{ name=$1; shift; "$@" >{r}/$name.out 2>{r}/$name.err; echo $? >{r}/$name.rc; }}
        run install dpkg -i {shlex.quote(str(deb))}
        run version certify --version
        run man_certify man -w certify
        run man_prepare man -w certify-prepare
        run man_fleet man -w certify-fleet
        run man_files man -w 5 velk-files
        run man_warnings bash -c 'for p in certify certify-prepare certify-fleet velk-files; do
            LC_ALL=C.UTF-8 MANROFFSEQ= MANWIDTH=80 man --warnings -E UTF-8 -Tutf8 -Z $p >/dev/null
            done'
        run complete bash {r}/complete.sh
        run unknown certify nosuchtest
        mv /usr/lib/velk/bin/disk /usr/lib/velk/bin/disk.away
        run missing certify --dir {r}/t0 disk
        mv /usr/lib/velk/bin/disk.away /usr/lib/velk/bin/disk
        run certify certify --time 1m --mode gentle --dir {r}/t --json {r}/run.json cpu
        run purge dpkg -P velk
    """
    completion_script(results)
    # What the package touches on the machine itself, before and after: dpkg's entry for velk
    # and the files the package holds (other packages may come and go on a shared machine).
    host_before = (host_velk_entry(), host_package_paths(deb))
    proc = root.run(["bash", "-c", script], timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert (host_velk_entry(), host_package_paths(deb)) == host_before
    return results, root


def result(results, name):
    return (int((results / f"{name}.rc").read_text()), (results / f"{name}.out").read_text(),
            (results / f"{name}.err").read_text())


def test_installs_and_shows_its_version(installed):
    results, _ = installed
    rc, out, err = result(results, "install")
    assert rc == 0, out + err
    rc, out, _ = result(results, "version")
    built = subprocess.run([BIN / "certify", "--version"], capture_output=True, text=True)
    assert rc == 0 and out == built.stdout and out.startswith("certify 1.")


def test_man_pages(installed):
    results, _ = installed
    for name, page in [("man_certify", "/usr/share/man/man1/certify.1.gz"),
                       ("man_prepare", "/usr/share/man/man1/certify-prepare.1.gz"),
                       ("man_fleet", "/usr/share/man/man1/certify-fleet.1.gz"),
                       ("man_files", "/usr/share/man/man5/velk-files.5.gz")]:
        rc, out, err = result(results, name)
        assert (rc, out.strip()) == (0, page), err
    # The pages render without a single warning from man and groff.
    rc, out, err = result(results, "man_warnings")
    assert (rc, err) == (0, "")


def test_bash_completion(installed):
    results, _ = installed
    rc, out, err = result(results, "complete")
    assert rc == 0, err
    got = {}
    for line in out.splitlines():
        name, _, replies = line.partition("\t")
        got[name] = sorted(replies.split())
    assert got["options"] == ["--time"]
    assert got["time"] == sorted("1m 5m 15m 30m 1h 2h 4h 8h 16h 24h 36h 48h 72h 96h 120h "
                                 "indefinite".split())
    assert got["mode"] == ["gentle", "hard"]
    assert got["io_size"] == sorted("1k 4k 64k 1M 4M 64M".split())
    # The tests offered are those certify itself knows, beside its subcommands.
    _, _, err = result(results, "unknown")
    known = err.split("the tests are:")[1].split()
    assert set(known) <= set(got["tests"]) and {"prepare", "fleet"} <= set(got["tests"])
    assert got["d"] == sorted(w for w in got["tests"] if w.startswith("d"))
    assert got["prepare"] == ["cd", "dvd", "usb"]
    assert {"--dir", "--usbdevice", "--help"} <= set(got["prepare_options"])
    assert "--time" not in got["prepare_options"]
    assert got["fleet"] == ["report.json"]
    assert got["cdrom"] == ["/dev/sr0", "/dev/sr1"]
    assert got["floppy"] == ["/dev/fd0"]
    assert got["usbdevice"] == ["/dev/sda", "/dev/sdb1", "auto"]
    assert got["cddevice"] == ["/dev/sr0", "/dev/sr1"]
    assert got["dir"] == ["/usr/lib/velk/bin"]


def test_installed_certify_runs_the_installed_programs(installed):
    results, _ = installed
    rc, _, err = result(results, "missing")
    assert rc == 2 and "disk is not built (looked in /usr/lib/velk/bin)" in err
    rc, out, err = result(results, "certify")
    assert rc == 0, out + err
    run = json.loads((results / "run.json").read_text())
    (cpu,) = run["tests"]
    assert (cpu["name"], cpu["verdict"]) == ("cpu", "PASS")
    assert "Stopping test normally, 0 errors" in (results / "t" / "cpu.log").read_text()


def test_purge_leaves_nothing(installed):
    results, root = installed
    rc, out, err = result(results, "purge")
    assert rc == 0, out + err
    # The run's own record (certify keeps one of every run, under $XDG_STATE_HOME in the tests, as
    # under /var/log for root) is the person's data, like a log: it stays.
    records = os.environ["XDG_STATE_HOME"].rstrip("/") + "/"
    left = [(kind, path) for kind, path in root.changes()
            if not path.startswith(BOOKKEEPING) and not (path + "/").startswith(records)]
    assert left == []

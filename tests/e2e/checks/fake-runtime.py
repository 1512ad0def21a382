#!/usr/bin/python3
"""A stand-in for the docker and podman command lines in tests.

Installed under the name `docker` or `podman`. Every call appends one JSON
line to journal.jsonl in the folder named by TW_FAKE_RUNTIME_DIR: the name,
the arguments and, for --env-file, the file's content and mode at that
moment. Answers:
  info --format F          <name>-info in that folder when present (a first
                           line "exit N" sets the exit code, "hang" never
                           answers), else a working answer
  image inspect ...        <name>-image-env when present, else a small env
  rm -f -v -- NAME         success
  run ... -- IMAGE sh -c CMD [ARGS]
                           runs CMD on the host in the folder that -w maps to
                           through the -v mounts, with the environment file's
                           variables (and an image's PATH); a staged run
                           copies the read-only source into a folder of its
                           own first. Output and exit code pass through.
"""
import json
import os
import shutil
import stat
import sys
import tempfile
import time

name = os.path.basename(sys.argv[0])
args = sys.argv[1:]
state = os.environ.get("TW_FAKE_RUNTIME_DIR", "")


def journal(extra=None):
    if not state:
        return
    rec = {"name": name, "argv": args}
    if "--env-file" in args:
        i = args.index("--env-file")
        path = args[i + 1] if i + 1 < len(args) else ""
        try:
            st = os.stat(path)
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                content = f.read()
            rec["env_file"] = {"path": path, "content": content, "mode": "%o" % stat.S_IMODE(st.st_mode)}
        except OSError as e:
            rec["env_file"] = {"path": path, "error": e.strerror}
    if extra:
        rec.update(extra)
    with open(os.path.join(state, "journal.jsonl"), "a", encoding="utf-8", errors="surrogateescape") as f:
        f.write(json.dumps(rec) + "\n")


def control(suffix):
    if not state:
        return None
    path = os.path.join(state, name + "-" + suffix)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def answer(data, default):
    if data is None:
        sys.stdout.write(default)
        return 0
    code = 0
    first, _, rest = data.partition(b"\n")
    if first == b"hang":
        time.sleep(3600)
    if first.startswith(b"exit "):
        code = int(first[5:])
        data = rest
    sys.stdout.buffer.write(data)
    return code


def run():
    mounts = []  # (container path, host path)
    workdir = "/"
    envfile = None
    i = 1
    while i < len(args) and args[i] != "--":
        a = args[i]
        if a in ("--name", "--add-host"):
            i += 2
            continue
        if a == "-v":
            spec = args[i + 1].split(":")
            mounts.append((spec[1], spec[0]))
            i += 2
            continue
        if a == "--tmpfs":
            mounts.append((args[i + 1].split(":")[0], tempfile.mkdtemp(prefix="fake-tmpfs-")))
            i += 2
            continue
        if a == "-w":
            workdir = args[i + 1]
            i += 2
            continue
        if a == "--env-file":
            envfile = args[i + 1]
            i += 2
            continue
        i += 1
    command = args[i + 2:]  # after "--" and the image

    def host(path):
        best = None
        for ctr, h in mounts:
            if path == ctr or path.startswith(ctr.rstrip("/") + "/"):
                if best is None or len(ctr) > len(best[0]):
                    best = (ctr, h)
        if best is None:
            return None
        return best[1] + path[len(best[0]):]

    env = {"PATH": "/usr/local/bin:/usr/bin:/bin"}  # the image's
    if envfile:
        with open(envfile, encoding="utf-8", errors="surrogateescape") as f:
            for line in f.read().splitlines():
                k, _, v = line.partition("=")
                env[k] = v
    if len(command) >= 6 and command[:2] == ["sh", "-c"] and command[3] == "tarnwick-stage":
        src, dst = host("/.tarnwick-workspace-src"), host("/workspace")
        for entry in os.listdir(src):
            if entry == ".tw":
                continue
            s, d = os.path.join(src, entry), os.path.join(dst, entry)
            if os.path.isdir(s) and not os.path.islink(s):
                shutil.copytree(s, d, symlinks=True)
            else:
                shutil.copy2(s, d, follow_symlinks=False)
        workdir, command = command[4], ["sh", "-c", command[5]]
    cwd = host(workdir)
    journal({"ran": {"cwd": cwd}})
    if cwd is None:
        sys.stderr.write("fake runtime: working folder %s is not mounted\n" % workdir)
        return 126
    os.chdir(cwd)
    os.execve("/bin/sh", command, env)


def main():
    if args[:1] == ["run"]:
        return run()
    journal()
    if args[:1] == ["info"]:
        default = "false\n" if name == "podman" else '["name=seccomp,profile=builtin"]\n'
        return answer(control("info"), default)
    if args[:2] == ["image", "inspect"]:
        return answer(control("image-env"), "PATH=/usr/local/bin:/usr/bin:/bin\nHOME=/root\n")
    if args[:1] == ["rm"]:
        return 0
    sys.stderr.write("fake runtime: unknown command %s\n" % " ".join(args))
    return 125


sys.exit(main())

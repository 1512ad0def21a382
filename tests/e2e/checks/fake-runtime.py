#!/usr/bin/python3
"""A stand-in for the docker and podman command lines in tests.

Installed under the name `docker` or `podman`. Every call appends one JSON
line to journal.jsonl in the folder named by TW_FAKE_RUNTIME_DIR: the name,
the arguments and, for --env-file, the file's content and mode at that
moment. The runtime's state (images, networks, containers) is state.json in
that folder; tests may write it before a run. Answers:
  info --format F          <name>-info in that folder when present (a first
                           line "exit N" sets the exit code, "hang" never
                           answers), else a working answer
  image inspect -- REF     exit 0 when the image exists, else 1
  build --label K=V -t TAG -f DOCKERFILE [--network=host] DIR
                           journals the label, tag, Dockerfile argument, the
                           Dockerfile (standard input for "-") and every
                           entry of DIR; then <name>-build when present
                           answers ("exit N" and output: fails, "hang":
                           never ends, "sleep S": waits S seconds first),
                           else the image is added with the label and a
                           creation time one second after the newest
  image ls --filter label=K=V --format F
                           "<created>\t<repository>:<tag>" per image with
                           the label, then <name>-image-ls-extra verbatim
  image rm -- REF          removes the image (1 when missing)
  network create [--internal] -- NAME, network rm -- NAME
  run -d --name N ... [--network-alias A] -- IMAGE
                           records the container; service-<A> scripts it:
                           "fail-start" and output (the run fails), "ready
                           after N" (the Nth probe succeeds), "never",
                           "hang" (probes never end), "exits" (stopped)
  exec -- N sh -c CMD      the readiness probe, as scripted (default ready)
  inspect --format {{.State.Running}} -- N
                           "true", or "false" for an exited container
  logs --tail 40 -- N      service-<A>-logs when present
  rm -f -v -- NAME         removes the container (success either way)
  run ... -- IMAGE sh -c CMD [ARGS]
                           runs CMD on the host in the folder that -w maps to
                           through the -v mounts, with the environment file's
                           variables (and an image's PATH); a staged run
                           copies the read-only source into a folder of its
                           own first. Output and exit code pass through.
"""
import datetime
import fcntl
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


class State:
    """state.json under an exclusive lock for the length of the call."""

    def __enter__(self):
        self.path = os.path.join(state, "state.json")
        self.lock = open(os.path.join(state, "state.lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            with open(self.path, encoding="utf-8") as f:
                self.data = json.load(f)
        except FileNotFoundError:
            self.data = {}
        for k in ("images", "networks", "containers"):
            self.data.setdefault(k, [] if k != "containers" else {})
        return self.data

    def __exit__(self, *exc):
        with open(self.path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(self.data, f, indent=1)
        os.replace(self.path + ".tmp", self.path)
        self.lock.close()


def after(flag):
    return args[args.index(flag) + 1] if flag in args else None


def build():
    label, tag, dockerfile = after("--label"), after("-t"), after("-f")
    folder = args[-1]
    entries = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for n in sorted(dirnames + filenames):
            full = os.path.join(dirpath, n)
            rel = os.path.relpath(full, folder)
            if os.path.islink(full):
                entries[rel] = "-> " + os.readlink(full)
            elif os.path.isfile(full):
                with open(full, encoding="utf-8", errors="surrogateescape") as f:
                    mode = "x " if os.stat(full).st_mode & 0o111 else ""
                    entries[rel] = mode + f.read()
    if dockerfile == "-":
        text = sys.stdin.read()
    else:
        with open(dockerfile, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
    journal({"build": {"label": label, "tag": tag, "dockerfile_arg": dockerfile, "dockerfile": text,
                       "folder": folder, "files": entries}})
    script = control("build")
    if script is not None:
        first, _, rest = script.partition(b"\n")
        if first == b"hang":
            sys.stdout.write("Step 1/2 : building\n")
            sys.stdout.flush()
            time.sleep(3600)
        if first.startswith(b"sleep "):
            time.sleep(float(first[6:]))
        elif first.startswith(b"exit "):
            sys.stdout.buffer.write(rest)
            return int(first[5:])
    print("Successfully built " + tag)
    with State() as st:
        st["images"] = [i for i in st["images"] if i["ref"] != tag]
        newest = max([i["seq"] for i in st["images"]] + [0])
        key, _, value = label.partition("=")
        st["images"].append({"ref": tag, "labels": {key: value}, "seq": newest + 1})
    return 0


def created(seq):
    t = datetime.datetime(2026, 1, 2, 15, 4, 5) + datetime.timedelta(seconds=seq)
    return t.strftime("%Y-%m-%d %H:%M:%S +0000 UTC")


def images():
    if args[1] == "inspect":
        with State() as st:
            return 0 if any(i["ref"] == args[-1] for i in st["images"]) else 1
    if args[1] == "ls":
        key, _, value = after("--filter")[len("label="):].partition("=")
        with State() as st:
            for i in st["images"]:
                if i["labels"].get(key) == value:
                    print(created(i["seq"]) + "\t" + i["ref"])
        extra = control("image-ls-extra")
        if extra:
            sys.stdout.buffer.write(extra)
        return 0
    if args[1] == "rm":
        with State() as st:
            before = len(st["images"])
            st["images"] = [i for i in st["images"] if i["ref"] != args[-1]]
            return 0 if len(st["images"]) < before else 1
    return 125


def service_script(container):
    with State() as st:
        c = st["containers"].get(container)
    if c is None:
        return None, None
    data = control_file("service-" + (c.get("alias") or ""))
    return c, (data or b"").decode().strip()


def control_file(fname):
    path = os.path.join(state, fname)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def service():
    if args[0] == "run":  # run -d
        alias = after("--network-alias") or ""
        script = (control_file("service-" + alias) or b"").decode()
        if script.startswith("fail-start"):
            sys.stdout.write(script.partition("\n")[2])
            code = 125
        else:
            code = 0
        with State() as st:
            if code == 0:
                st["containers"][after("--name")] = {"alias": alias, "image": args[-1], "network": after("--network"),
                                                     "probes": 0}
        return code
    name = args[args.index("--") + 1]
    if args[0] == "exec":
        with State() as st:
            c = st["containers"].get(name)
            if c is None:
                return 1
            c["probes"] += 1
            probes, alias = c["probes"], c["alias"]
        script = (control_file("service-" + alias) or b"").decode().strip()
        if script == "hang":
            time.sleep(3600)
        if script in ("never", "exits"):
            return 1
        if script.startswith("ready after "):
            return 0 if probes >= int(script.split()[2]) else 1
        return 0
    if args[0] == "inspect":
        c, script = service_script(name)
        if c is None:
            return 1
        print("false" if script == "exits" else "true")
        return 0
    if args[0] == "logs":
        c, _ = service_script(name)
        if c is None:
            return 1
        sys.stdout.buffer.write(control_file("service-" + c["alias"] + "-logs") or b"")
        return 0
    return 125


def network():
    name = args[-1]
    with State() as st:
        if args[1] == "create":
            if name in st["networks"]:
                sys.stdout.write("network with name %s already exists\n" % name)
                return 1
            st["networks"].append(name)
            return 0
        if args[1] == "rm":
            if name not in st["networks"]:
                return 1
            st["networks"].remove(name)
            return 0
    return 125


def main():
    if args[:1] == ["run"] and "-d" not in args:
        return run()
    if args[:1] == ["build"]:
        return build()
    journal()
    if args[:1] == ["info"]:
        default = "false\n" if name == "podman" else '["name=seccomp,profile=builtin"]\n'
        return answer(control("info"), default)
    if args[:1] == ["image"]:
        return images()
    if args[:1] == ["network"]:
        return network()
    if args[:1] in (["run"], ["exec"], ["inspect"], ["logs"]):
        return service()
    if args[:1] == ["rm"]:
        with State() as st:
            st["containers"].pop(args[-1], None)
        return 0
    sys.stderr.write("fake runtime: unknown command %s\n" % " ".join(args))
    return 125


sys.exit(main())

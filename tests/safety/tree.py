"""What the safety tests share: scratch trees, what a default conversion
makes of a text, and running the program."""
import os
import subprocess

BOM = "\ufeff"
BOM_BYTES = b"\xef\xbb\xbf"


def is_root():
    return os.geteuid() == 0


class Tree:
    def __init__(self, root):
        self.root = root

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, text):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def read(self, relative):
        with open(self.path(relative), "rb") as f:
            return f.read()


def snapshot(root):
    """Every file below root by its relative path: its bytes, or for a link
    where it leads."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                state[relative] = "-> " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    state[relative] = f.read()
    return state


def convert(data, echo=True):
    """The default conversion of bytes: every "<?" before a space, CR or LF
    (and "<?=" unless echo is off) made a full tag, and a byte order mark."""
    marked = data.startswith(BOM_BYTES)
    text = bytearray(data[3:] if marked else data)
    followers = b"\n\r =" if echo else b"\n\r "
    at = 0
    count = 0
    while True:
        at = text.find(b"<?", at)
        if at < 0 or at > len(text) - 3:
            break
        follower = text[at + 2]
        if follower not in followers:
            at += 3
            continue
        if follower == ord("="):
            text[at + 2] = ord(" ")
            text[at + 3:at + 3] = b"echo "
            close = text.find(b"?>", at)
            if close >= 0:
                text[close:close] = b"; "
        text[at + 2:at + 2] = b"php"
        at += 6
        count += 1
    return BOM_BYTES + bytes(text) if count else data


def run(tool, arguments, cwd=None, input=None, preexec=None, timeout=300):
    """The program's run: status, and its output as text."""
    result = subprocess.run([tool] + arguments, cwd=cwd, input=input, capture_output=True, preexec_fn=preexec,
                            timeout=timeout)
    result.stdout = result.stdout.decode(errors="replace")
    result.stderr = result.stderr.decode(errors="replace")
    return result


# LeakSanitizer cannot work under a tracer.
TRACED = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def calls_of(tool, arguments, cwd, syscall):
    """The calls of syscall the run makes, in order, each as strace -y shows
    its first argument (a descriptor with the path it stands for)."""
    trace = os.path.join(cwd, ".trace")
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=" + syscall, tool] + arguments, cwd=cwd,
                   capture_output=True, env=TRACED)
    calls = []
    with open(trace) as f:
        for line in f:
            words = line.split(None, 1)
            if len(words) == 2 and words[1].startswith(syscall + "("):
                calls.append(words[1][len(syscall) + 1:].split(",", 1)[0])
    os.remove(trace)
    return calls


def killed_at(tool, arguments, cwd, syscall, k):
    """The run, killed at its k-th call of syscall (counted in its one
    writing thread)."""
    return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                           "inject=%s:signal=SIGKILL:when=%d" % (syscall, k), tool] + arguments, cwd=cwd,
                          capture_output=True, env=TRACED)


def small_tmpfs(parent, size):
    """A fresh file system of size bytes at parent/small."""
    path = os.path.join(parent, "small")
    subprocess.run(["umount", "-l", path], stderr=subprocess.DEVNULL)
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path], check=True)
    return path

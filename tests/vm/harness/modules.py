"""The kernel modules a machine loads, in the order their own dependency
fields give: each module after every module its depends= names. A module
the kernel has built in (its modules.builtin) is not loaded, nor what it
depends on. Debian 12 ships modules as .ko, Debian 13 as .ko.xz: the guest
gets each as a plain .ko, which busybox's insmod loads whatever its build."""
import lzma
import os
import re

SUFFIX = r"\.ko(\.xz)?"


class ModuleError(Exception):
    pass


def canonical(name):
    """The kernel's own spelling: '-' and '_' are alike in a module's name."""
    return name.replace("-", "_")


def find(modules_dir, name):
    """The module's file under MODULES_DIR ('-' and '_' alike in its name)."""
    pattern = re.compile("[-_]".join(re.escape(part) for part in re.split(r"[-_]", name)) + SUFFIX)
    for folder, _, files in sorted(os.walk(modules_dir)):
        for file in sorted(files):
            if pattern.fullmatch(file):
                return os.path.join(folder, file)
    raise ModuleError(f"module {name} not in {modules_dir}")


def contents(path):
    with open(path, "rb") as module:
        data = module.read()
    return lzma.decompress(data) if path.endswith(".xz") else data


def name_of(path):
    return re.sub(SUFFIX + "$", "", os.path.basename(path))


def builtin(modules_dir):
    """The names of the modules the kernel has built in."""
    try:
        with open(os.path.join(modules_dir, "modules.builtin"), encoding="utf-8") as listed:
            return {canonical(name_of(line.strip())) for line in listed if line.strip()}
    except FileNotFoundError:
        return set()


def depends(path):
    """The names in the module's depends= field (its .modinfo strings)."""
    for field in contents(path).split(b"\0"):
        if field.startswith(b"depends="):
            return [name for name in field[len(b"depends="):].decode().split(",") if name]
    return []


def in_order(modules_dir, names):
    """The files of NAMES and of all they depend on, each once, every one
    after what it depends on; none the kernel has built in."""
    listed = builtin(modules_dir)
    files = []

    def add(name):
        if canonical(name) in listed:
            return
        listed.add(canonical(name))
        path = find(modules_dir, name)
        for dependency in depends(path):
            add(dependency)
        files.append(path)

    for name in names:
        add(name)
    return files


def install(files, folder):
    """Writes each module into FOLDER as NAME.ko, uncompressed; their names,
    in order."""
    names = []
    for path in files:
        names.append(name_of(path))
        with open(os.path.join(folder, names[-1] + ".ko"), "wb") as copy:
            copy.write(contents(path))
    return names

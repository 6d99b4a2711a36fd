"""The machine table, tests/vm/machines.json: one row per VM test machine.

CMake reads the same file for the tests' names (tests/vm/CMakeLists.txt);
its "about" says what each column holds.
"""
import dataclasses
import json
import os

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "machines.json")

# The columns every row that machine.py runs has, and their types.
COLUMNS = {
    "machine": str, "test": str, "harness": str, "arch": str, "board": str, "driver": str,
    "plan": dict,
    "ports": dict, "speeds": dict, "udev": bool, "registers": str, "uart_base": str,
    "uart_clock": (int, str), "gadget": str, "modules": list, "note": str, "releases": list,
}

# The Debian releases a row may boot (fetch-system.sh fetches each one's
# kernel), and their numbers.
RELEASES = {"bookworm": 12, "trixie": 13}
# The kernel series each release ships; its updates stay in that series.
RELEASE_KERNELS = {"bookworm": "6.1", "trixie": "6.12"}

# Where each way of reading the line back comes from (guest/cases.sh's
# registers_are knows each).
REGISTERS = {"8250", "pl011", "imx", "xuartps", "trace", "gadget"}


class TableError(Exception):
    """A row that does not say what the harness needs."""


@dataclasses.dataclass(frozen=True)
class Port:
    """A role's port: the guest's node where the row names it, and its wire."""
    role: str
    node: str
    wire: str

    @property
    def kind(self):
        return self.wire.split(":", 1)[0]

    @property
    def guest_name(self):
        """What the guest is told: the node, or the wire where the guest
        finds the node itself (an adapter's USB port, a gadget)."""
        return self.node or self.wire


@dataclasses.dataclass(frozen=True)
class Machine:
    row: dict

    def __getattr__(self, name):
        try:
            return self.row[name]
        except KeyError:
            raise AttributeError(name) from None

    @property
    def port_list(self):
        ports = []
        for role, where in self.row["ports"].items():
            node, _, wire = where.rpartition("@")
            ports.append(Port(role, node, wire))
        return ports

    @property
    def plan(self):
        """The reports the machine must give, by role: the table's, not
        the guest's."""
        return {role: list(cases) for role, cases in self.row["plan"].items()}

    def speed(self, role):
        return self.row["speeds"][role]


def check_row(row):
    """Raises TableError naming what a row of machine.py's lacks."""
    name = row.get("machine", "(no name)")
    for column, kind in COLUMNS.items():
        if column not in row:
            raise TableError(f"machine {name}: no column {column}")
        if not isinstance(row[column], kind):
            raise TableError(f"machine {name}: {column} is {row[column]!r}")
    if not row["releases"] or not set(row["releases"]) <= set(RELEASES):
        raise TableError(f"machine {name}: releases {row['releases']!r} are not some of {sorted(RELEASES)}")
    # A Debian root's machine reads no registers: its cases are the system's.
    if row["registers"] not in REGISTERS and not (row["harness"] == "systemd" and not row["registers"]):
        raise TableError(f"machine {name}: registers {row['registers']!r} is none of {sorted(REGISTERS)}")
    gadget_wires = [where == "gadget" for where in row["ports"].values()]
    if any(gadget_wires) != bool(row["gadget"]) or (any(gadget_wires) and not all(gadget_wires)):
        raise TableError(f"machine {name}: a gadget's machine has every port on the gadget, and only it")
    for role in row["ports"]:
        if row["ports"][role] != "gadget" and role not in row["speeds"]:
            raise TableError(f"machine {name}: no speed for the {role} device")
    check_plan(name, row)


def check_plan(name, row):
    """The plan fixes what the machine runs: a case for some role, each
    case once, and a role for each port (and the udev cases where the row
    has udev), none without."""
    plan = row["plan"]
    roles = list(row["ports"]) + (["udev"] if row["udev"] else [])
    roles += ["systemd"] if row["harness"] == "systemd" else []
    unplanned = [role for role in roles if role not in plan]
    if unplanned:
        raise TableError(f"machine {name}: no plan for {' '.join(unplanned)}")
    portless = [role for role in plan if role not in roles + ["host"]]
    if portless:
        raise TableError(f"machine {name}: a plan but no port for {' '.join(portless)}")
    cases = [case for role in plan for case in plan[role]]
    if not cases:
        raise TableError(f"machine {name}: the plan has no case")
    twice = sorted({case for case in cases if cases.count(case) > 1})
    if twice:
        raise TableError(f"machine {name}: planned twice: {' '.join(twice)}")


def load(path=TABLE):
    """Every row of the table, by machine name."""
    with open(path, encoding="utf-8") as table:
        rows = json.load(table)["machines"]
    machines = {}
    for row in rows:
        check_row(row)
        if row["machine"] in machines:
            raise TableError(f"machine {row['machine']} twice in the table")
        machines[row["machine"]] = Machine(row)
    return machines

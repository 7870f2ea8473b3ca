"""The DUT as the bench drives it: one interface that every backend
implements (the sandbox, the stand-in, the kernel guest; bench/backends.py
lists them by their --dut name).

A run goes through a DUT so:

    dut = backends.make(args, context)  # a Dut of the --dut name and model
    dut.set_up()         # before the tester starts: what takes long
    dut.power_on()       # the tester waits for the DUT: its program starts
    ...                  # dut.before_reply, dut.kill_agent() meanwhile
    status = dut.wait(3) # the program's exit status
    dut.close()          # everything of the DUT stops; always, once made

Every method that sets something up raises SetupError, whose text is the
line the bench prints after "bench: "; every backend raises that one
error and no other for a DUT that could not be set up or come up.
"""

import dataclasses
import subprocess


class SetupError(Exception):
    """The DUT could not be set up or did not come up; the text says why."""


@dataclasses.dataclass
class Context:
    """What the bench gives every DUT, the same for each backend.

    name      the --dut name the DUT was chosen by (run.json's dut.kind)
    args      the bench's options: the model and the scenario's choices
    table     the firmware's step table and model records (harness.Table)
    programs  the programs the backend asked for (Dut.programs), by name
    files     the run's record files by name (wiring.txt, pinheader.bin,
              agent.out, console.log, ...)
    agent_out agent.out, open for writing: the program's output
    link      the DUT's end of the link, a tty path
    note      note(text): an event of the run (run.json's events)
    """
    name: str
    args: object
    table: object
    programs: dict
    files: dict
    agent_out: object
    link: str
    note: object


class Dut:
    """The interface, with what most backends share.

    PROGRAM      the DUT's program as run.json names it (dut_program)
    programs()   the programs the backend runs, by name, from the options
    option_error(args)  why the options do not fit the backend, or None
    before_reply None, or before_reply(exchange), called in the relay's
                 thread before the first byte of the DUT's reply goes on
                 the line (see relay.Relay)
    """

    PROGRAM = "dut-agent"
    before_reply = None

    def __init__(self, context):
        self.context = context

    @classmethod
    def programs(cls, args):
        raise NotImplementedError

    @classmethod
    def option_error(cls, args):
        return None

    def set_up(self):
        """Before the tester starts: what the DUT needs that takes long."""

    def power_on(self):
        """The tester waits: the DUT's program starts."""
        raise NotImplementedError

    def kill_agent(self):
        """Kills the DUT's program and returns once it is dead (the
        request's last byte, delivered after this, must never reach it):
        True, or False when it was not running."""
        raise NotImplementedError

    def wait(self, timeout=None):
        """The program's exit status, None when it never started;
        subprocess.TimeoutExpired after timeout seconds."""
        raise NotImplementedError

    def close(self):
        """Stops everything of the DUT; safe to call twice and after a
        failed set-up."""
        raise NotImplementedError

    def record(self):
        """run.json's "dut": the --dut name and what the DUT reported."""
        return {"kind": self.context.name}


def setup_command(argv, **kwargs):
    """Runs a set-up tool; its standard output, or SetupError with its
    error output when it fails."""
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if result.returncode != 0:
        raise SetupError(f"{' '.join(argv)}: {result.stderr.strip() or result.returncode}")
    return result.stdout

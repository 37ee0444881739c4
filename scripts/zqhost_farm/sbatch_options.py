"""The sbatch options a user adds to a farm render (--sbatch=...), read the way sbatch reads them
(getopt_long): a long option by any prefix that names it alone, its value after '=' or as the next
word; short options alone, with their value attached or as the next word, or several flags in one
word. Those that would change what the farm relies on (its arrays, the verdict's dependency, the
job folder, the logs, the job names, sbatch's answer) are refused in every spelling."""

from . import usage_error

# sbatch's long options (Slurm 22.05 to 23.x), by whether they take a value: "required", "optional"
# (only ever after '='), or "none". A prefix is read against all of them, as getopt_long does.
LONG_OPTIONS = {
    **dict.fromkeys((
        "account", "acctg-freq", "array", "batch", "bb", "bbf", "begin", "chdir", "cluster-constraint", "clusters",
        "comment", "constraint", "container", "core-spec", "cores-per-socket", "cpu-freq", "cpus-per-gpu",
        "cpus-per-task", "deadline", "delay-boot", "dependency", "distribution", "error", "export", "export-file",
        "extra-node-info", "gid", "gpu-bind", "gpu-freq", "gpus", "gpus-per-node", "gpus-per-socket", "gpus-per-task",
        "gres", "gres-flags", "hint", "input", "job-name", "kill-on-invalid-dep", "licenses", "mail-type",
        "mail-user", "mcs-label", "mem", "mem-bind", "mem-per-cpu", "mem-per-gpu", "mincpus", "network",
        "nodefile", "nodelist", "nodes", "ntasks", "ntasks-per-core", "ntasks-per-gpu", "ntasks-per-node",
        "ntasks-per-socket", "open-mode", "output", "partition", "power", "prefer", "priority", "profile",
        "propagate", "qos", "reservation", "signal", "sockets-per-node", "switches", "thread-spec",
        "threads-per-core", "time", "time-min", "tmp", "tres-per-task", "uid", "wait-all-nodes", "wckey", "wrap",
        "exclude", "cluster", "burst-buffer"), "required"),
    **dict.fromkeys(("exclusive", "get-user-env", "nice", "no-kill"), "optional"),
    **dict.fromkeys((
        "contiguous", "help", "hold", "ignore-pbs", "no-requeue", "overcommit", "oversubscribe", "parsable",
        "quiet", "reboot", "requeue", "spread-job", "test-only", "usage", "use-min-nodes", "verbose", "version",
        "wait", "x11"), "none"),
}

# sbatch's short options and their long names; those taking a value marked ':'.
SHORT_OPTIONS = {
    "a:": "array", "A:": "account", "b:": "begin", "B:": "extra-node-info", "c:": "cpus-per-task",
    "C:": "constraint", "d:": "dependency", "D:": "chdir", "e:": "error", "F:": "nodefile", "G:": "gpus",
    "h": "help", "H": "hold", "i:": "input", "J:": "job-name", "k": "no-kill", "L:": "licenses",
    "m:": "distribution", "M:": "clusters", "n:": "ntasks", "N:": "nodes", "o:": "output", "O": "overcommit",
    "p:": "partition", "q:": "qos", "Q": "quiet", "s": "oversubscribe", "S:": "core-spec", "t:": "time",
    "u": "usage", "v": "verbose", "V": "version", "w:": "nodelist", "W": "wait", "x:": "exclude",
}
SHORT_VALUE = {key[0]: name for key, name in SHORT_OPTIONS.items() if key.endswith(":")}
SHORT_FLAG = {key: name for key, name in SHORT_OPTIONS.items() if not key.endswith(":")}

# What the farm sets itself, and why a user's would break the render.
FARM_OWNED = {
    "array": "the chunks' job arrays",
    "dependency": "the verdict's dependency on every chunk",
    "chdir": "the job folder",
    "output": "the logs",
    "error": "the logs",
    "open-mode": "the logs, appended to when a task runs again",
    "job-name": "the job names (give zqhost-farm --job-name)",
    "parsable": "the answer of sbatch it reads",
    "wait": "the wait (give zqhost-farm --wait)",
    "wrap": "the batch scripts",
    "help": "the submission",
    "usage": "the submission",
    "version": "the submission",
    "test-only": "the submission",
}

# Options that ask for a task's resources: given to the chunks' arrays only, while the verdict
# asks for its own small ones.
RESOURCE_OPTIONS = {
    "cpus-per-task", "mem", "mem-per-cpu", "mem-per-gpu", "gpus", "gpus-per-node", "gpus-per-socket",
    "gpus-per-task", "cpus-per-gpu", "gres", "gres-flags", "nodes", "ntasks", "ntasks-per-core", "ntasks-per-gpu",
    "ntasks-per-node", "ntasks-per-socket", "exclusive", "tmp", "mincpus", "sockets-per-node", "cores-per-socket",
    "threads-per-core", "hint", "extra-node-info", "tres-per-task", "core-spec", "thread-spec", "constraint",
    "prefer", "nodelist", "exclude", "distribution", "mem-bind", "gpu-bind", "gpu-freq", "cpu-freq", "licenses",
}


def long_option(name):
    """The long option `name` (without "--") stands for, as getopt_long reads it: itself, else the
    one option it is a prefix of. When it is a prefix of several, every one of them, which sbatch
    refuses as ambiguous, and any farm-owned one among them is refused here too."""
    if name in LONG_OPTIONS:
        return [name]
    return [option for option in LONG_OPTIONS if option.startswith(name)]


def refuse(word, names):
    owned = sorted(name for name in names if name in FARM_OWNED)
    return usage_error(f"--sbatch={word}: zqhost-farm sets {' and '.join('--' + name for name in owned)} itself "
                       f"({FARM_OWNED[owned[0]]})")


def read_options(words):
    """Splits the words given with --sbatch into options, each a list of its words (the option and
    its value) and the long name it stands for; refuses farm-owned options in any spelling and
    words sbatch would take for the batch script."""
    options = []
    position = 0
    while position < len(words):
        word = words[position]
        position += 1
        if word.startswith("--") and len(word) > 2:
            name, has_value, _ = word[2:].partition("=")
            names = long_option(name)
            if any(candidate in FARM_OWNED for candidate in names):
                raise refuse(word, names)
            taking = LONG_OPTIONS[names[0]] if len(names) == 1 else "none"
            group = [word]
            if taking == "required" and not has_value:
                if position == len(words):
                    raise usage_error(f"--sbatch={word} needs its value (--sbatch={word}=VALUE)")
                group.append(words[position])
                position += 1
            options.append((names[0] if len(names) == 1 else name, group))
        elif word.startswith("-") and len(word) > 1 and word != "--":
            group, name = read_short_cluster(word, words, position)
            position += len(group) - 1
            options.append((name, group))
        else:
            raise usage_error(f"--sbatch={word} is not an sbatch option (write an option and its value as one "
                              "word, --sbatch=--partition=render, or as two, --sbatch=-p --sbatch=render)")
    return options


def read_short_cluster(word, words, position):
    """One word of short options, "-Hd", "-dafterok:7", "-p": flags until one that takes a value,
    which is the rest of the word or else the next word. Returns its words and the long name of
    its last option."""
    name = None
    for index, letter in enumerate(word[1:], start=1):
        name = SHORT_VALUE.get(letter) or SHORT_FLAG.get(letter)
        if name in FARM_OWNED:
            raise refuse(word, [name])
        if name is None:
            raise usage_error(f"--sbatch={word}: sbatch has no option -{letter}")
        if letter in SHORT_VALUE:
            if index + 1 < len(word):
                return [word], name
            if position == len(words):
                raise usage_error(f"--sbatch={word} needs its value (--sbatch={word}VALUE)")
            return [word, words[position]], name
    return [word], name


def split_options(words):
    """The words for the chunks' arrays (all of them) and those for the verdict (all but the
    resource requests)."""
    array, verdict = [], []
    for name, group in read_options(words):
        array += group
        if name not in RESOURCE_OPTIONS:
            verdict += group
    return array, verdict

#!/usr/bin/env python3
"""The man page and docs/mpegidx.md say the same of the tool: every command
of `mpegidx --help` has its section in the man page's OPTIONS and its row in
the Markdown's command table, and each names every option of the command's
--help (one of its spellings: -o or --output) and no long option the command
lacks. A line per disagreement, exit 1.

  docs_agree_test.py MPEGIDX MANPAGE MARKDOWN"""
import re
import subprocess
import sys

# An option as the documents write it: --target-duration, -o.
OPTION = re.compile(r"(?<![\w-])--?[a-z][a-z0-9-]*")


def help_text(mpegidx, command):
    return subprocess.run([mpegidx] + command + ["--help"], capture_output=True, text=True,
                          check=True).stdout


def commands_of(mpegidx):
    listing = help_text(mpegidx, []).split("Subcommands:")[1]
    return re.findall(r"^  (\w+) {2,}", listing, re.M)


def options_of(mpegidx, command):
    """Each option of the command but --help, as the set of its spellings."""
    text = help_text(mpegidx, [command])
    spellings = []
    for line in text.split("Options:", 1)[-1].splitlines():
        match = re.match(r"\s+((?:-[\w-]+,)*-[\w-]+)", line)
        if match and "--help" not in match.group(1).split(","):
            spellings.append(set(match.group(1).split(",")))
    return spellings


def man_sections(path):
    """{command: text of its section of OPTIONS}, with roff's escapes of
    hyphens and fonts taken out."""
    page = re.sub(r"\\f[BIRP]", "", open(path).read().replace("\\-", "-"))
    options = re.split(r"^\.SH ", page.split("\n.SH OPTIONS\n", 1)[1], maxsplit=1, flags=re.M)[0]
    parts = re.split(r'^\.SS "(\w+)"', options, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def markdown_rows(path):
    """{command: its row of the command table}."""
    text = open(path).read()
    return {m.group(1): m.group(0) for m in re.finditer(r"^\| `mpegidx (\w+)[^\n]*", text, re.M)}


def disagreements(mpegidx, man_path, markdown_path):
    documents = {man_path: man_sections(man_path), markdown_path: markdown_rows(markdown_path)}
    found = []
    for command in commands_of(mpegidx):
        options = options_of(mpegidx, command)
        known = set().union(*options)
        for path, parts in documents.items():
            if command not in parts:
                found.append(f"{path}: no part for `mpegidx {command}`")
                continue
            named = set(OPTION.findall(parts[command]))
            for spellings in options:
                if not named & spellings:
                    found.append(f"{path}: `mpegidx {command}` misses {max(spellings, key=len)}")
            for name in sorted(n for n in named - known if n.startswith("--")):
                found.append(f"{path}: `mpegidx {command}` names {name}, which it does not take")
    return found


def main():
    found = disagreements(*sys.argv[1:4])
    for line in found:
        print(line)
    if found:
        sys.exit(1)
    print("the man page and the Markdown name the same commands and options")


if __name__ == "__main__":
    main()

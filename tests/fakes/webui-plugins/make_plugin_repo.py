"""Builds the stand-in plug-in repository: `python3 make_plugin_repo.py DEST`.

DEST becomes a git repository with one commit whose top-level folders are
copies of the plug-in folders beside this script; it is cloned as
file://DEST. Standard library and the git command only.
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGINS = ("demo-plugin", "silent-plugin")


def git(dest, *args):
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", HOME=dest, GIT_TERMINAL_PROMPT="0")
    subprocess.run(["git", "-c", "user.name=stand-in", "-c", "user.email=stand-in@localhost",
                    "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false", *args],
                   cwd=dest, env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    dest = os.path.abspath(sys.argv[1])
    os.makedirs(dest, exist_ok=True)
    for name in PLUGINS:
        shutil.copytree(os.path.join(HERE, name), os.path.join(dest, name),
                        ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(dest, "README.md"), "w", encoding="utf-8") as f:
        f.write("Stand-in plug-in repository\n")
    git(dest, "init", "-q")
    git(dest, "add", "-A")
    git(dest, "commit", "-q", "-m", "stand-in plug-ins")


if __name__ == "__main__":
    main()

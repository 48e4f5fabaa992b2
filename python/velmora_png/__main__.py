"""`python -m velmora_png`: the velmora-png command, for an interpreter
whose scripts folder is not on PATH."""

from velmora_png.cli import command

command()

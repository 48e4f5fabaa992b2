#!/bin/sh
# Prints the README's two commands to start with, one a line, as a reader
# pastes them, so that CI runs what the README says and nothing else.
exec awk '/^## Start here/ { section = 1 }
    section && /^```sh/ { block = 1; next }
    block && /^```/ { exit }
    block { print }' "$(dirname "$0")/../README.md"

#!/bin/sh
# Stands in for the default handler in the shell tests: reports what it was asked to open.
printf '%s\n' "$1" > "$HOME/opened.fifo"

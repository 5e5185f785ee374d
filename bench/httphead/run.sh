#!/bin/sh
# Reading a 1 MiB request head of short header lines in 64-byte pieces
# against the same head in one piece. Usage: run.sh BUILD_DIR SOURCE_ROOT
set -eu
"$1/bench/httphead/bench_head"

#!/bin/sh
# Binding rate of a ~9 MB request against simdjson On-Demand, same run.
set -eu
"$1/bench/json/bench_json"

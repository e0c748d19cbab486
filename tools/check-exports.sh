#!/usr/bin/env bash
# check-exports.sh LIBRARY EXPECTED: the library's defined dynamic symbols must
# be exactly the names listed in EXPECTED, a file or a folder of *.txt files
# (one name per line, '#' comments allowed).
set -euo pipefail
lib=$1 expected=$2
if [ -d "$expected" ]; then
  list=$(cat "$expected"/*.txt)
else
  list=$(cat "$expected")
fi
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
wanted=$(echo "$list" | grep -v '^#' | sed '/^$/d' | sort -u)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols of $lib differ from $expected:"
  diff <(echo "$wanted") <(echo "$actual") || true
  exit 1
fi
echo "$lib exports exactly the $(echo "$wanted" | wc -l) documented names"

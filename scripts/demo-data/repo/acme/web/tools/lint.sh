#!/bin/sh
# Every source file ends with a newline and leaves no console.log behind.
status=0
count=0
for f in src/*.js; do
  count=$((count + 1))
  if grep -n "console\.log" "$f"; then
    echo "$f: remove console.log"
    status=1
  fi
  if [ -n "$(tail -c 1 "$f")" ]; then
    echo "$f: no newline at the end"
    status=1
  fi
done
if [ "$status" -eq 0 ]; then echo "lint: $count file(s) clean"; fi
exit "$status"

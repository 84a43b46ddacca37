#!/usr/bin/env bash
# No folder of src/ includes one above it. The layers, lowest first; each may include its own and
# those below. tests/, tools/ and bench/ may include anything.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layers="platform download state install ui app"

grep -rnoE --include='*.cpp' --include='*.h' '^#include "[a-z0-9_]+/' src |
  awk -F: -v layers="$layers" '
    BEGIN { n = split(layers, name, " "); for (i = 1; i <= n; i++) rank[name[i]] = i }
    {
      split($1, path, "/"); from = path[2]
      to = $3; sub(/^#include "/, "", to); sub(/\/$/, "", to)
      if (!(from in rank) || !(to in rank)) {
        printf "%s:%s: src/%s or src/%s has no place in the layers (%s)\n", $1, $2, from, to, layers
        bad = 1
      } else if (rank[to] > rank[from]) {
        printf "%s:%s: %s/ includes %s/, which lies above it (%s)\n", $1, $2, from, to, layers
        bad = 1
      }
    }
    END { exit bad }'

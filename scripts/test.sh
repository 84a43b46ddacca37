#!/usr/bin/env bash
# make test: install what is missing, build every configuration once, run every suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

if git rev-parse --git-dir >/dev/null 2>&1; then
  echo "== clang-format"
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi

echo "== layers"
bash scripts/check_layers.sh

jobs=$(nproc)
presets=(native asan tsan windows-test)
# The exe over https is a build of its own; windows-test's end-to-end case runs it.
for p in "${presets[@]}" windows-test-https; do
  echo "== build $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
done

source scripts/wine-session.sh
trap wine_session_stop EXIT
wine_session_start

passed=0
failed=0
status=0
for p in "${presets[@]}"; do
  echo "== test $p"
  log=build/$p/ctest.log
  if ! ctest --test-dir "build/$p" --output-on-failure -j "$jobs" 2>&1 | tee "$log"; then
    status=1
  fi
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n1 || true)
  if [ -n "$line" ]; then
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
done

echo
echo "total: $passed passed, $failed failed"
exit $status

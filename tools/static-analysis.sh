#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over src/, tools/ and tests/, cppcheck over src/
# and tools/, both over the VM tests'
# USB chips (tests/vm/chips, built for the guests outside this build, so
# given their flags here), clang-format (.clang-format) over every source
# file: all must be clean.
#   tools/static-analysis.sh [BUILD_DIR]   (default build/default, configured if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
if [[ ! -f $build/compile_commands.json ]]; then
  cmake --preset default >/dev/null
fi

# The sources: git's list in a checkout, the folders themselves in a tarball
# of the sources (where build trees are left out).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # The tests too, but the VM tests' (below) and the Wine tests' (their own
  # preset builds them; analysed below with the two names it defines).
  mapfile -t analysed < <(git ls-files 'src/*.cpp' 'tools/*.cpp' 'tests/*.cpp' ':!tests/vm/*' \
    ':!tests/e2e/wine_e2e_test.cpp')
  mapfile -t chips < <(git ls-files 'tests/vm/chips/*.cpp')
  mapfile -t formatted < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
else
  mapfile -t analysed < <(find src tools tests -path tests/vm -prune -o -name '*.cpp' \
    ! -name wine_e2e_test.cpp -print | sort)
  mapfile -t chips < <(find tests/vm/chips -name '*.cpp' | sort)
  mapfile -t formatted < <(find src tools tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \
    -o -name '*.c' \) | sort)
fi

echo "clang-tidy: ${#analysed[@]} files"
# Findings go to standard output; standard error carries only clang-tidy's
# counts of suppressed warnings.
printf '%s\n' "${analysed[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null
clang-tidy -p "$build" --quiet tests/e2e/wine_e2e_test.cpp '--extra-arg=-DWINE="wine"' \
  '--extra-arg=-DPROBE_EXE="probe.exe"' 2>/dev/null
echo "clang-tidy: ${#chips[@]} files of tests/vm/chips"
# As tests/vm/CMakeLists.txt builds them.
chip_flags=(-std=c++20 -pthread -Wall -Wextra -Wpedantic -Itests/vm/guest)
printf '%s\n' "${chips[@]}" | xargs -P "$(nproc)" -I{} clang-tidy --quiet {} -- "${chip_flags[@]}" 2>/dev/null

echo "cppcheck: src tools"
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
  --suppressions-list=.cppcheck-suppressions --std=c++20 --language=c++ -I src -q src tools
echo "cppcheck: tests/vm/chips"
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
  --suppressions-list=.cppcheck-suppressions --std=c++20 --language=c++ -I tests/vm/guest -q tests/vm/chips

echo "clang-format: ${#formatted[@]} files"
clang-format --dry-run --Werror "${formatted[@]}"

echo "static analysis: clean"

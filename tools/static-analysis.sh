#!/usr/bin/env bash
# clang-tidy (.clang-tidy) and cppcheck over src/, tools/ and the VM tests'
# guest devices (tests/vm/devices, built for the guests outside this build,
# so given their flags here), clang-format (.clang-format) over every source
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
  mapfile -t analysed < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
  mapfile -t chips < <(git ls-files 'tests/vm/devices/*.cpp')
  mapfile -t devices_c < <(git ls-files 'tests/vm/devices/*.c')
  mapfile -t formatted < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
else
  mapfile -t analysed < <(find src tools -name '*.cpp' | sort)
  mapfile -t chips < <(find tests/vm/devices -name '*.cpp' | sort)
  mapfile -t devices_c < <(find tests/vm/devices -name '*.c' | sort)
  mapfile -t formatted < <(find src tools tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \
    -o -name '*.c' \) | sort)
fi

echo "clang-tidy: ${#analysed[@]} files"
# Findings go to standard output; standard error carries only clang-tidy's
# counts of suppressed warnings.
printf '%s\n' "${analysed[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null
echo "clang-tidy: ${#chips[@]} C++ and ${#devices_c[@]} C files of tests/vm/devices"
# As tests/vm/CMakeLists.txt builds them.
chip_flags=(-std=c++20 -pthread -Wall -Wextra -Wpedantic -Itests/vm/devices)
printf '%s\n' "${chips[@]}" | xargs -P "$(nproc)" -I{} clang-tidy --quiet {} -- "${chip_flags[@]}" 2>/dev/null
printf '%s\n' "${devices_c[@]}" | xargs -P "$(nproc)" -I{} clang-tidy --quiet {} -- -std=c17 -Wall -Wextra -Wpedantic 2>/dev/null

echo "cppcheck: src tools"
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
  --suppressions-list=.cppcheck-suppressions --std=c++20 --language=c++ -I src -q src tools
# Each file in its own language, as it is built.
echo "cppcheck: tests/vm/devices"
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
  --suppressions-list=.cppcheck-suppressions --std=c++20 --std=c11 -I tests/vm/devices -q tests/vm/devices

echo "clang-format: ${#formatted[@]} files"
clang-format --dry-run --Werror "${formatted[@]}"

echo "static analysis: clean"

#!/usr/bin/env bash
# The long load run: the same test with 10,000 requests in its last phase.
#   bash tests/robustness/load/run-long.sh [build folder]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../../.." && pwd)/build}
ZARU_LOAD_REQUESTS=${ZARU_LOAD_REQUESTS:-10000} "$build/tests/robustness/load/test_robustness_load" --gtest_brief=0

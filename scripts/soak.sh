#!/usr/bin/env bash
# A long run of the service under load, looking for leaks and lost events:
# the replay relay generating 2,000 messages/s, the translator, four fast
# subscribers, the relay restarted every minute on the same port, RSS and
# descriptors sampled every 10 s. Prints the figures at the end and exits
# non-zero on a crash, RSS or descriptor growth, or a lost event.
#
#   ./scripts/soak.sh [MINUTES]     default 10
#
# Environment: KESTRELIX_BUILD_DIR (an existing build directory; default:
# configure and build the two programs in build/release), KESTRELIX_TRANSLATOR
# and KESTRELIX_REPLAY (use these binaries instead), KESTRELIX_SOAK_ARGS (more
# arguments for tests/soak/soak.py, e.g. "--rate 500 --restart-secs 30").
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
  -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
minutes=${1:-10}

translator=${KESTRELIX_TRANSLATOR:-}
replay=${KESTRELIX_REPLAY:-}
if [ -z "$translator" ] || [ -z "$replay" ]; then
  . scripts/release-build.sh
  release_build kestrelix-translator kestrelix-replay
  translator=${translator:-$bin/kestrelix-translator/kestrelix-translator}
  replay=${replay:-$bin/tools/kestrelix-replay}
fi

# shellcheck disable=SC2086
exec /usr/bin/python3 tests/soak/soak.py --translator "$translator" --replay "$replay" \
  --minutes "$minutes" ${KESTRELIX_SOAK_ARGS:-}

# shellcheck shell=bash
# Sourced by the scripts that run the built programs, from the top of the tree.
# release_build TARGET... builds the targets in KESTRELIX_BUILD_DIR when it is
# set, an existing build directory, else in build/release, configured here
# after scripts/setup.sh; either way it sets `bin` to that directory.
release_build() {
  bin=${KESTRELIX_BUILD_DIR:-build/release}
  if [ -z "${KESTRELIX_BUILD_DIR:-}" ]; then
    bash scripts/setup.sh
    cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$bin" -j "$(nproc)" --target "$@" >/dev/null
}

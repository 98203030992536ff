#!/bin/bash
# The Node.js rule of scripts/install-deps, decided with made-up PATHs: no real
# installation happens here.
set -u
script=${1:?path of scripts/node-toolchain}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A fake program that prints `$2` for --version, in folder $1.
fake() {
  mkdir -p "$1"
  printf '#!/bin/bash\necho %s\n' "$2" > "$1/$3"
  chmod +x "$1/$3"
}
fake "$work/node18" v18.19.0 node; fake "$work/node18" 9.2.0 npm
fake "$work/node20" v20.0.0 node; fake "$work/node20" 10.0.0 npm
fake "$work/node24" v24.24.0 node; fake "$work/node24" 11.19.1 npm
fake "$work/node22-no-npm" v22.1.0 node
mkdir -p "$work/broken" && printf '#!/bin/bash\nexit 127\n' > "$work/broken/node" && chmod +x "$work/broken/node"
fake "$work/broken" 9.2.0 npm
mkdir -p "$work/empty"
# A pinned build already in place.
fake "$work/tools/node_modules/.bin" v22.24.0 node; fake "$work/tools/node_modules/.bin" 11.19.1 npm

check() {  # name, expected, PATH, tools folder
  local got
  got=$(PATH=$3 SONAVEL_NODE_TOOLS=$4 /bin/bash "$script" decide 2>&1)
  if [ "$got" != "$2" ]; then
    echo "FAIL $1: expected '$2', got '$got'"
    failures=$((failures + 1))
  else
    echo "ok   $1: $got"
  fi
}

none="$work/no-tools"
check "no Node.js at all" install "$work/empty" "$none"
check "Debian's Node.js 18" install "$work/node18" "$none"
check "Node.js 20 without npm" install "$work/node22-no-npm" "$none"
check "a node that does not run" install "$work/broken" "$none"
check "Node.js 20 is enough" system "$work/node20" "$none"
check "a newer Node.js stays in use" system "$work/node24" "$work/tools"
check "Node.js 18 with the pinned build in place" local "$work/node18" "$work/tools"
check "no Node.js with the pinned build in place" local "$work/empty" "$work/tools"
check "the pinned build first on PATH" local "$work/tools/node_modules/.bin:$work/node18" "$work/tools"

# Nothing is installed or touched when the system's Node.js will do.
PATH="$work/node24" SONAVEL_NODE_TOOLS="$work/untouched" /bin/bash "$script" install
if [ -e "$work/untouched" ]; then
  echo "FAIL install with a new enough Node.js created $work/untouched"
  failures=$((failures + 1))
fi

exit $((failures > 0))

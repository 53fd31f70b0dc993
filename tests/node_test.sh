#!/bin/bash
# The Node binding under the release's own Node and npm.
#
#   node_test.sh test    SOURCE_DIR WORK_DIR LIBRARY   koffi from npm, then node --test
#   node_test.sh package SOURCE_DIR WORK_DIR LIBRARY   npm pack, install the .tgz into an
#                                                      empty folder, and use it from there
#
# Exits 77 (skipped) with the reason when this machine's Node cannot run the
# binding or its tests: none installed, older than 18 (node --test), or a
# Node the pinned koffi does not load on.
set -euo pipefail
mode=$1 src=$2 work=$3 library=$4

# The two lines as GoogleTest's skips print them, which test.sh lists.
skip() { printf '%s: Skipped\n%s\n' "node_test.sh $mode" "$*"; exit 77; }

command -v node >/dev/null || skip "no node on this machine (Debian package nodejs)"
command -v npm >/dev/null || skip "no npm on this machine (Debian package npm)"
node_version=$(node --version)
major=${node_version#v}
major=${major%%.*}
[ "$major" -ge 18 ] || skip "Node $node_version is older than 18, the first with node --test"

# Quiet and never asking: no audit, no funding notes, no update check.
export CI=true npm_config_update_notifier=false npm_config_progress=false
npm_quiet=(--no-audit --no-fund --loglevel=error)
koffi=$(node -p "require(process.argv[1]).dependencies.koffi" "$src/node/package.json")
mkdir -p "$work"

# The pinned koffi's prebuilt module for this machine, loaded by this Node.
koffi_loads() {
  local out
  if ! out=$(NODE_PATH=$1 node -e "require('koffi')" 2>&1); then
    skip "koffi $koffi does not load on Node $node_version: $(head -n 3 <<<"$out")"
  fi
}

case $mode in
test)
  deps=$work/deps
  if [ "$(node -p "try { require('$deps/node_modules/koffi/package.json').version } catch (e) { '' }")" != "$koffi" ]; then
    rm -rf "$deps"
    mkdir -p "$deps"
    npm install "${npm_quiet[@]}" --no-save --prefix "$deps" "koffi@$koffi" </dev/null
  fi
  koffi_loads "$deps/node_modules"
  scratch=$work/scratch
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cd "$src/node"
  NODE_PATH=$deps/node_modules SPINDREL_LIBRARY=$library SPINDREL_NODE_SCRATCH=$scratch \
    node --test test/*.test.js </dev/null
  rm -rf "$scratch"
  ;;
package)
  pack=$work/pack
  rm -rf "$pack"
  mkdir -p "$pack/empty"
  (cd "$pack" && npm pack "${npm_quiet[@]}" "$src/node" </dev/null >/dev/null)
  tgz=$(echo "$pack"/spindrel-*.tgz)
  [ -f "$tgz" ] || { echo "npm pack made no spindrel-*.tgz in $pack" >&2; exit 1; }
  # What the package holds: the code and its declarations, no tests.
  listing=$(tar tzf "$tgz" | sort | tr '\n' ' ')
  [ "$listing" = "package/README.md package/index.d.ts package/index.js package/package.json " ] ||
    { echo "unexpected package contents: $listing" >&2; exit 1; }
  cd "$pack/empty"
  npm install "${npm_quiet[@]}" "$tgz" </dev/null
  koffi_loads "$pack/empty/node_modules"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=2 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p short.mp4
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p long.mp4
  mkdir out aborted
  # A script as a user of the package writes it: one clip turned with its
  # progress shown, another aborted mid-job, leaving nothing.
  SPINDREL_LIBRARY=$library node - <<'EOF'
const assert = require('assert');
const fs = require('fs');
const spindrel = require('spindrel');
assert.equal(spindrel.libraryPath(), process.env.SPINDREL_LIBRARY);
console.log(`loaded ${spindrel.libraryPath()}: ${spindrel.version()}`);
(async () => {
  let updates = 0;
  const res = await spindrel.rotate('short.mp4', 'out/short.mp4', {
    degrees: 90,
    onProgress: (p) => { updates++; },
  });
  assert.equal(res.ok, true);
  assert.deepEqual([res.width, res.height], [240, 320]);
  assert.ok(updates > 0);
  const controller = new AbortController();
  await assert.rejects(spindrel.rotate('long.mp4', 'aborted/long.mp4', {
    degrees: 90,
    signal: controller.signal,
    onProgress: (p) => { if (p.frames > 0) controller.abort(); },
  }), { name: 'AbortError' });
  assert.deepEqual(fs.readdirSync('aborted'), []);
  console.log(`turned short.mp4 (${updates} progress updates), aborted long.mp4 leaving nothing`);
})().catch((err) => { console.error(err); process.exit(1); });
EOF
  ;;
*)
  echo "node_test.sh: no mode named $mode" >&2
  exit 2 ;;
esac

#!/usr/bin/env bash
# The wheel as a user meets it: a fresh virtualenv, pip given the file alone,
# then real commits that git's hook runs out of .venv/bin with no pondrik on
# PATH at all: one that passes with the verdict line, one that a check blocks.
# Usage: wheel_test.sh BUILD_DIR PYTHON VERSION WHEEL
set -euo pipefail
build=$1 python=$2 version=$3 wheel=$4

# From /, so a directory named build where ctest runs is not taken for the module.
if ! (cd / && "$python" -c 'import build, hatchling, ensurepip, venv') 2>/dev/null; then
  echo "skipped: $python has no build, hatchling or venv module (scripts/setup installs them)"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pondrik-wheel-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --build "$build" --target wheel >"$tmp/build.log" 2>&1 || {
  cat "$tmp/build.log"
  fail "the wheel did not build"
}
[ -f "$wheel" ] || fail "no $wheel"

repo=$tmp/repo
mkdir "$repo"
"$python" -m venv "$repo/.venv"
"$repo/.venv/bin/python" -m pip install -q --no-index --disable-pip-version-check "$wheel" ||
  fail "pip would not install $wheel"
cmp "$repo/.venv/bin/pondrik" "$build/pondrik" || fail ".venv/bin/pondrik is not the built binary"
# Where the binary looks for the tool server: ../share/pondrik from its bin.
[ -f "$repo/.venv/share/pondrik/warm_server.py" ] || fail "no tool server in .venv/share/pondrik"
[ "$("$repo/.venv/bin/pondrik" --version)" = "pondrik $version" ] || fail "wrong --version"
# The platform tag promises any x86-64 Linux: no dynamic loader, no library.
if readelf -lW "$repo/.venv/bin/pondrik" | grep -q 'Requesting program interpreter' ||
  readelf -dW "$repo/.venv/bin/pondrik" | grep -q '(NEEDED)'; then
  fail "the binary is not static: the wheel's platform tag would be wrong"
fi

# git alone on PATH: a pondrik anywhere else could not be the one that runs.
mkdir "$tmp/path"
ln -s "$(command -v git)" "$tmp/path/git"
if PATH=$tmp/path command -v pondrik >/dev/null; then fail "pondrik is on the hook's PATH"; fi
commit() { PATH=$tmp/path git commit -q -m "$1" >"$tmp/out" 2>&1; }

cd "$repo"
git init -q -b main
git config user.email test@example.com
git config user.name Test
git config commit.gpgsign false
printf '[tool.pondrik]\nfix = []\ncheck = ["judge"]\n' >pyproject.toml
# The one check: a file named bad*.py fails it. Shell built-ins only.
# shellcheck disable=SC2016 # expanded by the check, not here
printf '#!/bin/sh\nfor f; do case $f in bad*) echo "$f: judged bad"; exit 1;; esac; done\n' \
  >.venv/bin/judge
chmod 755 .venv/bin/judge
[ "$(.venv/bin/pondrik install)" = "installed $repo/hooks/pre-commit and set core.hooksPath=hooks" ] ||
  fail "install said something else"

echo 'x = 1' >good.py
git add good.py
commit good || {
  cat "$tmp/out"
  fail "the good commit was blocked"
}
grep -q '^pre-commit ok (1 py file,' "$tmp/out" || {
  cat "$tmp/out"
  fail "no verdict line: the hook did not run pondrik"
}
[ "$(git show --name-only --format= HEAD)" = good.py ] || fail "HEAD does not hold good.py"

echo 'y = 2' >bad.py
git add bad.py
if commit bad; then
  fail "the commit of bad.py went through"
fi
grep -q '^bad.py: judged bad$' "$tmp/out" || {
  cat "$tmp/out"
  fail "the failing check's output is missing"
}
[ "$(git rev-list --count HEAD)" = 1 ] || fail "HEAD moved"
[ "$(git diff --cached --name-only)" = bad.py ] || fail "bad.py is no longer staged"
echo "wheel: installed from $(basename "$wheel"), hook ran .venv/bin/pondrik"
